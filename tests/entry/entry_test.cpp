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

TEST(CommandLine, ShellOptionsAreConsumedAndTheRestIsTheApplications) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    CommandLine::Action action;
    bool headless;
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
    if (!r) continue;
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(r->headless, c.headless);
    EXPECT_EQ(r->uiPort, c.port);
    EXPECT_EQ(r->uiInfoFile, c.info);
    EXPECT_EQ(r->args, c.args);
  }
  EXPECT_EQ(Version(), EXPECTED_VERSION);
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
  hooks.shellOptions = [&](shell::ShellOptions&) { shellRan = true; };
  std::ostringstream err;
  EXPECT_EQ(RunApplication({}, std::move(hooks), err), 0);
  EXPECT_EQ(err.str(),
            "FATAL: AuthService initialization failed: invalid ORLANK_BASE_URL: bad\n"
            "Cannot continue without authentication service.\n");
  EXPECT_FALSE(shellRan);
}

TEST(Entry, DefaultServiceRefusesAnUnparseableBaseURL) {
  ::setenv("ORLANK_BASE_URL", "http://%zz", 1);
  EXPECT_FALSE(DefaultServiceFactory()());
  ::setenv("ORLANK_BASE_URL", "https://api.example.test", 1);
  EXPECT_TRUE(DefaultServiceFactory()());
  ::unsetenv("ORLANK_BASE_URL");
}

// The whole life of a headless run: start-up with the deep link from the
// command line, the page's quit, shutdown.
TEST(Entry, HeadlessRunFromStartToQuit) {
  char tmpl[] = "/tmp/orlank-entry-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ::setenv("AppData", dir.c_str(), 1);

  Journal journal;
  auto service = std::make_shared<FakeService>(journal);
  std::ostringstream out, err;
  std::thread quitter;
  EntryHooks hooks;
  hooks.makeService = [&]() -> core::Result<std::shared_ptr<bridge::AccountService>> { return service; };
  hooks.shellOptions = [&](shell::ShellOptions& so) {
    so.singleInstanceID = "test-" + shell::RandomHex(8);
    so.out = &out;
    so.onListening = [&](const std::string& launch) {
      quitter = std::thread([&journal, launch] {
        // Quit once start-up has handed over the link.
        journal.WaitFor("service HandlePKCEAuthResponse c1 s1");
        auto u = core::ParseURL(launch);
        httplib::Client c("127.0.0.1", std::stoi(u->Port()));
        auto token = u->Query().Get("token");
        auto res = c.Post("/bridge/call", {{"Authorization", "Bearer " + token}},
                          R"({"object":"App","method":"GetAppVersion","args":[]})",
                          "application/json");
        journal.Add("version " + (res ? res->body : std::string("none")));
        c.Post("/bridge/window", {{"Authorization", "Bearer " + token}}, R"({"op":"quit"})",
               "application/json");
      });
    };
  };
  CommandLine cl;
  cl.headless = true;
  cl.args = {"orlank-file-migration-agent://auth-response?code=c1&state=s1"};
  EXPECT_EQ(RunApplication(cl, std::move(hooks), err), 0);
  quitter.join();

  EXPECT_EQ(out.str().rfind("Orlank File Migration Agent UI: http://127.0.0.1:", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("/?token="), std::string::npos);
  EXPECT_EQ(err.str(), "");
  auto all = journal.All();
  auto pos = [&](const std::string& e) {
    return std::find(all.begin(), all.end(), e) - all.begin();
  };
  EXPECT_LT(pos("service SetWindowContext"), pos("service HandlePKCEAuthResponse c1 s1"));
  EXPECT_LT(pos("service HandlePKCEAuthResponse c1 s1"), pos("service StopPeriodicLogUpload"));
  EXPECT_LT(pos("service UploadLogs"), pos("service UnregisterAgent"));
  EXPECT_NE(pos(std::string("version {\"result\":\"") + EXPECTED_VERSION + "\"}"),
            static_cast<long>(all.size()));
  EXPECT_TRUE(core::Exists(dir + "/OrlankFileMigration/config.json"));
  ::unsetenv("AppData");
  (void)core::RemoveAll(dir);
}

}  // namespace
}  // namespace orlank::entry
