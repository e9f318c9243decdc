/*
 * Exercises the program's entry layer: command-line parsing, a failing service start, a whole
 * headless run, keep-awake without a system bus, and the fetch of the update manifest. In the
 * headless run the fakes and the quitting thread write to one shared Journal, and the order of its
 * entries is what the test judges. Settings go in through environment variables, which belong to
 * the whole process, so the tests that set them also restore or unset them.
 */
#include "entry/entry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "core/fs.h"
#include "core/url.h"
#include "fakes.h"
#include "shell/ui_server.h"

namespace orlank::entry {
namespace {

using app::testing::FakeService;
using app::testing::Journal;

// Each row gives an argv and the expected parse. Options of the shell vanish from args, while the
// link and unknown words stay there in their order.
TEST(CommandLine, ShellOptionsAreConsumedAndTheRestIsTheApplications) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    CommandLine::Action action;
    bool headless;
    // 0 stands for no port given, yet an explicit "--ui-port=0" is refused, as are 70000, which is
    // above the port range, and "80x", which has trailing text.
    int port;
    std::string info;
    std::vector<std::string> args;
  };
  using A = CommandLine::Action;
  const std::string link = "orlank-file-migration-agent://auth-response?code=c&state=s";
  std::vector<Case> cases = {
      {{"prog"}, true, A::Run, false, 0, "", {}},
      {{"prog", link}, true, A::Run, false, 0, "", {link}},
      {{"prog", "--headless", "--ui-port=8123", "--ui-info-file=/tmp/i.json", link, "x"}, true,
       A::Run, true, 8123, "/tmp/i.json", {link, "x"}},
      {{"prog", "--version"}, true, A::Version, false, 0, "", {}},
      {{"prog", "--help"}, true, A::Help, false, 0, "", {}},
      {{"prog", "--ui-port=0"}, false, A::Run, false, 0, "", {}},
      {{"prog", "--ui-port=70000"}, false, A::Run, false, 0, "", {}},
      {{"prog", "--ui-port=80x"}, false, A::Run, false, 0, "", {}},
      {{"prog", "--ui-info-file="}, false, A::Run, false, 0, "", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseCommandLine(c.argv);
    ASSERT_EQ(r.has_value(), c.ok) << c.argv.back();
    // A refused row has no result to compare; its other columns are only fillers.
    if (!r) continue;
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(r->headless, c.headless);
    EXPECT_EQ(r->uiPort, c.port);
    EXPECT_EQ(r->uiInfoFile, c.info);
    EXPECT_EQ(r->args, c.args);
  }
  EXPECT_EQ(Version(), EXPECTED_VERSION);
  // The usage text has to mention the environment variables as well as the options.
  for (const char* s : {"--headless", "--ui-port=N", "--ui-info-file=PATH", "--version",
                        "ORLANK_BASE_URL", "ORLANK_LOG_DIR", "ORLANK_AUTH_DEBUG"}) {
    EXPECT_NE(UsageText().find(s), std::string::npos) << s;
  }
}

TEST(Entry, ServiceFailureWritesTheFatalLinesAndExitsZero) {
  EntryHooks hooks;
  bool shellRan = false;
  hooks.makeService = []() -> core::Result<std::shared_ptr<bridge::AccountService>> {
    return core::Fail("invalid ORLANK_BASE_URL: bad");
  };
  // This hook would run while the shell is being set up, so the flag shows whether start-up got
  // past the failed service.
  hooks.shellOptions = [&](shell::ShellOptions&) { shellRan = true; };
  std::ostringstream err;
  // The exit code is 0 even though start-up failed; the failure shows only in the text written to
  // err.
  EXPECT_EQ(RunApplication({}, std::move(hooks), err), 0);
  EXPECT_EQ(err.str(),
            "FATAL: AuthService initialization failed: invalid ORLANK_BASE_URL: bad\n"
            "Cannot continue without authentication service.\n");
  EXPECT_FALSE(shellRan);
}

TEST(Entry, DefaultServiceRefusesAnUnparseableBaseURL) {
  ::setenv("ORLANK_BASE_URL", "http://%zz", 1);
  // "%zz" is not a valid percent escape. The first call makes the factory, the second runs it, and
  // both are repeated after the variable changes so that the new value is read.
  EXPECT_FALSE(DefaultServiceFactory()());
  ::setenv("ORLANK_BASE_URL", "https://api.example.test", 1);
  EXPECT_TRUE(DefaultServiceFactory()());
  ::unsetenv("ORLANK_BASE_URL");
}

// The whole life of a headless run: start-up with the deep link from the
// command line, the page's quit, shutdown.
TEST(Entry, HeadlessRunFromStartToQuit) {
  // AppData points at a fresh directory, so the run writes its config there, where the test looks
  // for it at the end.
  char tmpl[] = "/tmp/orlank-entry-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ::setenv("AppData", dir.c_str(), 1);

  Journal journal;
  auto service = std::make_shared<FakeService>(journal);
  std::ostringstream out, err;
  // Declared outside the hook because the thread starts inside onListening but is joined only
  // after RunApplication has returned.
  std::thread quitter;
  EntryHooks hooks;
  hooks.makeService = [&]() -> core::Result<std::shared_ptr<bridge::AccountService>> { return service; };
  hooks.deps.makeKeepAwake = [&] { return std::make_unique<app::testing::FakeKeepAwake>(journal); };
  hooks.deps.makeUpdateChecker = [&](app::UpdateCheckerSettings s) {
    return std::make_unique<app::testing::FakeUpdater>(journal, std::move(s));
  };
  hooks.shellOptions = [&](shell::ShellOptions& so) {
    // A random ID keeps this run from being taken for a second instance of another one on the same
    // machine.
    so.singleInstanceID = "test-" + shell::RandomHex(8);
    so.out = &out;
    so.onListening = [&](const std::string& launch) {
      // The waiting is done on a thread of its own: the link is handed over later in start-up, so
      // waiting inside the callback could hold up the very event it waits for. The launch URL is
      // copied, since the reference may not outlive the callback.
      quitter = std::thread([&journal, launch] {
        // Quit once start-up has handed over the link.
        journal.WaitFor("service HandlePKCEAuthResponse c1 s1");
        auto u = core::ParseURL(launch);
        // The launch URL carries both things a page needs: the port to call and the token, which
        // goes back as a bearer header.
        httplib::Client c("127.0.0.1", std::stoi(u->Port()));
        auto token = u->Query().Get("token");
        auto res = c.Post("/bridge/call", {{"Authorization", "Bearer " + token}},
                          R"({"object":"App","method":"GetAppVersion","args":[]})",
                          "application/json");
        // The reply goes into the journal, or "none" if the request failed, so the main thread can
        // compare it after the run.
        journal.Add("version " + (res ? res->body : std::string("none")));
        // This request ends the run; without it RunApplication would not return and the test would
        // hang.
        c.Post("/bridge/window", {{"Authorization", "Bearer " + token}}, R"({"op":"quit"})",
               "application/json");
      });
    };
  };
  CommandLine cl;
  cl.headless = true;
  cl.args = {"orlank-file-migration-agent://auth-response?code=c1&state=s1"};
  EXPECT_EQ(RunApplication(cl, std::move(hooks), err), 0);
  // Joined before the journal is read, so that the thread has finished with it and with the other
  // locals it refers to.
  quitter.join();

  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(out.str().rfind("Orlank File Migration Agent UI: http://127.0.0.1:", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("/?token="), std::string::npos);
  EXPECT_EQ(err.str(), "");
  auto all = journal.All();
  // Gives the index of the first matching entry, or the size of the list when there is none.
  auto pos = [&](const std::string& e) {
    return std::find(all.begin(), all.end(), e) - all.begin();
  };
  // Start-up: the window context, the update checker, then the kept link.
  EXPECT_LT(pos("service SetWindowContext"), pos("updater Start"));
  EXPECT_LT(pos("updater Start"), pos("service HandlePKCEAuthResponse c1 s1"));
  // Shutdown, in its order, after everything of the run.
  std::vector<std::string> shutdownSteps = {"sleep AllowSleep",        "updater Stop",
                                            "service StopPeriodicLogUpload", "service UploadLogs",
                                            "service StopOrchestrator", "service UnregisterAgent"};
  EXPECT_LT(pos("service HandlePKCEAuthResponse c1 s1"), pos(shutdownSteps.front()));
  // A missing step would get the list's size as its position. Since each position must be below
  // the next and the last one below the size, the chain also proves that every step was recorded.
  for (size_t i = 1; i < shutdownSteps.size(); ++i) {
    EXPECT_LT(pos(shutdownSteps[i - 1]), pos(shutdownSteps[i])) << shutdownSteps[i];
  }
  EXPECT_LT(pos(shutdownSteps.back()), static_cast<long>(all.size()));
  EXPECT_NE(pos(std::string("version {\"result\":\"") + EXPECTED_VERSION + "\"}"),
            static_cast<long>(all.size()));
  EXPECT_TRUE(core::Exists(dir + "/OrlankFileMigration/config.json"));
  ::unsetenv("AppData");
  (void)core::RemoveAll(dir);
}

// Where no logind answers, keep-awake fails with the bus's error, which the
// commands log and return; everything else goes on.
TEST(Entry, KeepAwakeWithoutLogindFailsClearlyAndBreaksNothing) {
  char tmpl[] = "/tmp/orlank-entry-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ::setenv("AppData", dir.c_str(), 1);
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set at all.
  std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);

  // Built with the real dependencies, not fakes, so the call below tries the bus address set
  // above, where no socket exists.
  app::App a(DefaultAppDeps());
  auto st = a.Awake().StartForMigration();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());
  EXPECT_TRUE(a.SetPreference(config::kKeepComputerAwake, true));  // logged, not failed
  EXPECT_TRUE(a.Awake().StopForMigration());                       // nothing held, nothing to release
  // Read back through a fresh load: the preference was saved although keep-awake itself could not
  // start.
  EXPECT_EQ(config::LoadConfig()->GetPreference(config::kKeepComputerAwake).value(), true);

  if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::unsetenv("AppData");
  (void)core::RemoveAll(dir);
}

// The update checker's fetch: the body of a 200 only; any other status is
// the typed status error; the request's limit and the context end it, and a
// manifest over the transport's answer limit is refused.
TEST(Entry, UpdateManifestFetchTakesOnlyA200) {
  httplib::Server site;
  site.Get("/ok.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"version":"1.6.0"}])", "application/json");
  });
  site.Get("/gone.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The target is the good /ok.json, so a fetch that followed redirects would succeed; the test
  // expects the 302 itself as an error.
  site.Get("/moved.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/ok.json");
  });
  site.Get("/slow.json", [](const httplib::Request&, httplib::Response& res) {
    // 800 ms is well beyond the 300 ms limit of the fetch that asks for this page.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content("[]", "application/json");
  });
  site.Get("/huge.json", [](const httplib::Request&, httplib::Response& res) {
    // The two brackets around the padding make the body two bytes longer than the limit.
    res.set_content("[" + std::string(http::kDefaultMaxAnswerBytes, ' ') + "]", "application/json");
  });
  // The port is bound before the thread starts, so its number is known at once; the loop below
  // then waits until the server really accepts requests.
  int port = site.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { site.listen_after_bind(); });
  while (!site.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto fetch = UpdateManifestFetch(std::make_shared<http::Transport>(), std::chrono::milliseconds(300));
  auto ok = fetch(core::Background(), base + "/ok.json");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, R"([{"version":"1.6.0"}])");
  for (auto [path, code] : std::vector<std::pair<std::string, int>>{{"/gone.json", 404}, {"/moved.json", 302}}) {
    auto r = fetch(core::Background(), base + path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Message(), "unexpected status code: " + std::to_string(code));
    // The status is also available as a typed error, so callers need not parse the message.
    ASSERT_NE(r.error().As<updater::UnexpectedStatus>(), nullptr);
    EXPECT_EQ(r.error().As<updater::UnexpectedStatus>()->code, code);
  }
  // A minute is allowed here so that the size limit, not the 300 ms one, is what stops the large
  // answer.
  auto roomy = UpdateManifestFetch(std::make_shared<http::Transport>(), std::chrono::seconds(60));
  auto huge = roomy(core::Background(), base + "/huge.json?t=1");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Is(http::kErrAnswerTooLarge)) << huge.error().Message();
  // The message names the address without its query: "?t=1" was sent but is not repeated.
  EXPECT_EQ(huge.error().Message(), "answer from " + base + "/huge.json exceeds 8 MiB");
  auto slow = fetch(core::Background(), base + "/slow.json");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(core::kDeadlineExceeded)) << slow.error().Message();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before the fetch begins, on a page that would otherwise succeed; the error must say
  // cancelled and not deadline exceeded.
  cancel();
  auto cancelled = fetch(ctx, base + "/ok.json");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(core::kCanceled)) << cancelled.error().Message();

  // listen_after_bind returns only once the server is stopped, so the join has to come second.
  site.stop();
  serve.join();
}

}  // namespace
}  // namespace orlank::entry
