/*
 * Runs App against fakes that all write to one shared Journal, so a test can compare the order of
 * calls across the window runtime, the account service, the updater and the keep-awake manager.
 * The fixture points AppData at a fresh temporary folder and captures the log. A typical test
 * builds an App with makeApp, starts it with ctx, notes the journal's length, acts, and then
 * checks the new entries, the log text and the settings file on disk. Link exchanges finish apart
 * from the call that begins them, so WaitForExchanges has to come before such checks.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "core/fs.h"
#include "core/path.h"
#include "fakes.h"
#include "logging/logger.h"

namespace orlank::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeepAwake;
using testing::FakeRuntime;
using testing::FakeService;
using testing::FakeUpdater;
using testing::Journal;

// Gathers the log in one string. The mutex lets a line arrive from another thread while the test
// reads. Write puts nothing between lines, so tests search for substrings instead of splitting the
// text.
class CaptureSink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  // Returns a copy made under the lock, so a test can go on searching it while further lines
  // arrive.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class AppTest : public ::testing::Test {
 protected:
  // AppData has to be set before a test loads or saves settings, since the settings folder is
  // found through it. The runtime and service fakes are made here rather than in makeApp, so a
  // test can set their answers before it builds an App, and two Apps in one test share them.
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orlank-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv("AppData", dir.c_str(), 1);
    ::unsetenv("ORLANK_AUTH_DEBUG");
    log = std::make_shared<CaptureSink>();
    logging::SetPlainOutput(log, "");
    runtime = std::make_shared<FakeRuntime>(journal);
    service = std::make_shared<FakeService>(journal);
    // A context that can be cancelled stands for the window's lifetime. The cancel function is
    // kept in the fixture so that a test can end the window's context before it calls Shutdown.
    auto [c, cancel] = core::WithCancel(core::Background());
    ctx = bridge::AppContext{c, runtime};
    cancelCtx = cancel;
  }
  void TearDown() override {
    // The log output outlives a single test, so it goes back to stderr here; otherwise later lines
    // would still land in this test's sink.
    logging::SetPlainOutput(logging::StderrSink(), "");
    ::unsetenv("AppData");
    ::unsetenv("ORLANK_AUTH_DEBUG");
    (void)core::RemoveAll(dir);
  }

  // Builds an App wired to the fakes. The adjust callback runs after the defaults are filled in
  // and before deps is moved away, so it can replace a default or add a dependency such as an
  // upload limiter. The lambdas capture the fixture, so the App must not outlive it. The service
  // is attached here but Startup is left to the test, because several tests check the state before
  // it.
  std::unique_ptr<App> makeApp(const std::function<void(AppDeps&)>& adjust = {}) {
    AppDeps deps;
    deps.version = "1.5.4";
    deps.loadConfig = [this] {
      // Loading leaves a journal entry so that its place among the startup steps can be checked.
      journal.Add("config load");
      return config::LoadConfig();
    };
    deps.makeKeepAwake = [this] {
      auto k = std::make_unique<FakeKeepAwake>(journal);
      // The raw pointer is taken before ownership goes to the App. It is null until the App calls
      // this factory, dangles once that App is destroyed, and is overwritten if a second App in
      // the same test makes its own.
      keepAwake = k.get();
      return k;
    };
    deps.makeUpdateChecker = [this](UpdateCheckerSettings s) {
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
      // in a lambda that returns the checker.
      EXPECT_EQ(s.requestTimeout, 30s);
      auto u = std::make_unique<FakeUpdater>(journal, std::move(s));
      updater = u.get();
      return u;
    };
    if (adjust) adjust(deps);
    auto a = std::make_unique<App>(std::move(deps));
    a->SetAccountService(service);
    return a;
  }

  // Spelled out by hand instead of asked from the config code, so the tests also fix where the
  // settings live below AppData.
  std::string configPath() const { return dir + "/OrlankFileMigration/config.json"; }

  // Journal entries after the first `skip` ones.
  std::vector<std::string> after(size_t skip) {
    // One copy is taken, so both iterators below belong to the same vector even if the journal
    // grows meanwhile.
    auto all = journal.All();
    // The clamp keeps the start within range: with 3 entries and a skip of 5 the result is empty
    // instead of an iterator past the end.
    return {all.begin() + static_cast<long>(std::min(skip, all.size())), all.end()};
  }

  // Journal entries that begin with prefix, after the first `skip` ones.
  std::vector<std::string> afterWith(size_t skip, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : after(skip)) {
      // rfind with position 0 can match at the very start only, which makes it a prefix test that
      // does not scan the whole string.
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  std::string dir;
  Journal journal;
  FakeKeepAwake* keepAwake = nullptr;  // owned by the App
  FakeUpdater* updater = nullptr;      // owned by the App
  std::shared_ptr<CaptureSink> log;
  std::shared_ptr<FakeRuntime> runtime;
  std::shared_ptr<FakeService> service;
  // Handed to Startup by the tests. It carries the fake runtime, and its context ends when
  // cancelCtx is called.
  bridge::AppContext ctx;
  core::CancelFunc cancelCtx;
};

// Compares the whole journal, so the order of all startup steps is fixed: the service gets its
// path provider and window context before the settings load, and the window is raised before the
// code is exchanged. A new journalled call anywhere in Startup makes this test fail and needs a
// place in the list.
TEST_F(AppTest, StartupWithDeepLinkSavesSettingsAndStartsUpdaterBeforeTheExchange) {
  auto app = makeApp();
  app->SetPendingDeepLink("orlank-file-migration-agent://auth-response?code=c1&state=s1");
  app->Startup(ctx);
  app->WaitForExchanges();
  EXPECT_EQ(journal.All(), (std::vector<std::string>{
                               "service SetSourcePathProvider",
                               "service SetWindowContext",
                               "config load",
                               "updater Start",
                               R"(emit update:available {"version":"1.6.0"})",
                               "window unminimise",
                               "window show",
                               "window show application",
                               "service HandlePKCEAuthResponse c1 s1",
                           }));
  // The settings file is written on every start, also when nothing changed.
  auto saved = config::DecodeConfig(core::ReadFile(configPath()).value_or(""));
  // Has to be fatal, since the next check dereferences the result. The same pattern guards the
  // other decoded settings below.
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, config::DefaultConfig());
  // The kept link is handled once only.
  size_t n = journal.All().size();
  app->Shutdown();
  for (const auto& e : after(n)) EXPECT_NE(e, "service HandlePKCEAuthResponse c1 s1");
}

// The load inside Startup returns a copy that is out of date by the time it is saved. Startup must
// merge: the folder and the preference come from the loaded file, while agentID and source come
// from the store, which changed later. Writing the loaded copy back as it is would restore
// agent-old and lose the new registration.
TEST_F(AppTest, StartupSaveKeepsARegistrationMadeWhileItLoaded) {
  // On disk: an older registration, the user's folder and preference.
  config::AppConfig disk = config::DefaultConfig();
  disk.agentID = "agent-old";
  disk.source = "filefolders";
  disk.sourcePath = "/data/clients";
  disk.SetPreference(config::kKeepComputerAwake, false);
  ASSERT_TRUE(config::SaveConfig(disk));

  auto store = std::make_shared<config::Store>(disk);
  AppDeps deps;
  deps.store = store;
  // Captures locals by reference. That holds because app is declared after them and is destroyed
  // first.
  deps.loadConfig = [&] {
    auto loaded = config::LoadConfig();
    // The account service registers anew between the App's load and save.
    EXPECT_TRUE(store->Update([](config::AppConfig& c) {
      c.agentID = "agent-new";
      c.source = "filecabinetcs";
    }));
    // Still carries agent-old and filefolders, although the store already holds agent-new and
    // filecabinetcs.
    return loaded;
  };
  App app(std::move(deps));
  app.Startup(ctx);

  config::AppConfig want = disk;
  want.agentID = "agent-new";
  want.source = "filecabinetcs";
  EXPECT_EQ(store->Get(), want);
  auto saved = config::LoadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, want);
  EXPECT_EQ(app.GetSourcePath(), "/data/clients");
  app.Shutdown();
}

// Sends each link through the second-instance entry of one running App. There are three outcomes:
// a complete link raises the window and starts the exchange, a matching link without usable
// parameters emits an auth error and leaves the window alone, and anything else does nothing at
// all.
TEST_F(AppTest, DeepLinkTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<std::string> raise = {"window unminimise", "window show",
                                          "window show application"};
  // Copies raise before appending, so one case's tail does not leak into the next.
  auto with = [&](std::vector<std::string> tail) {
    auto v = raise;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::string missing = std::string("emit auth:error ") + kMissingAuthParams;
  // The scheme matches in either letter case, but the host has to match exactly: a capital letter
  // or a port is enough to reject the link. In the query the first value of a repeated key wins
  // and is decoded, so code=a%2Fb&code=x gives a/b and state=s+1 gives "s 1". A value that cannot
  // be decoded, such as %zz, is treated like an absent one.
  std::vector<Case> cases = {
      {"plain link", {"orlank-file-migration-agent://auth-response?code=c1&state=s1"},
       with({"service HandlePKCEAuthResponse c1 s1"})},
      {"scheme in capitals", {"ORLANK-File-Migration-Agent://auth-response?code=c2&state=s2"},
       with({"service HandlePKCEAuthResponse c2 s2"})},
      {"first values count, percent-decoded",
       {"orlank-file-migration-agent://auth-response?code=a%2Fb&code=x&state=s+1&state=y",
        "ignored"},
       with({"service HandlePKCEAuthResponse a/b s 1"})},
      {"host with a capital letter", {"orlank-file-migration-agent://Auth-response?code=c&state=s"}, {}},
      {"another scheme", {"https://auth-response?code=c&state=s"}, {}},
      {"another host", {"orlank-file-migration-agent://login?code=c&state=s"}, {}},
      {"host with a port", {"orlank-file-migration-agent://auth-response:1?code=c&state=s"}, {}},
      {"a file path", {"/home/user/Documents/clients"}, {}},
      {"not a URL", {"://auth-response?code=c&state=s"}, {}},
      {"control character", {"orlank-file-migration-agent://auth-response?code=c&state=s\x7f"}, {}},
      {"no arguments", {}, {}},
      {"missing state", {"orlank-file-migration-agent://auth-response?code=c1"}, {missing}},
      {"empty code", {"orlank-file-migration-agent://auth-response?code=&state=s1"}, {missing}},
      {"no query", {"orlank-file-migration-agent://auth-response"}, {missing}},
      {"malformed query values count as missing",
       {"orlank-file-migration-agent://auth-response?code=%zz&state=s1"}, {missing}},
  };
  auto app = makeApp();
  app->Startup(ctx);
  for (const auto& c : cases) {
    size_t n = journal.All().size();
    app->OnSecondInstanceLaunch(c.args);
    // Waiting inside the loop keeps a slow exchange from adding its entry to the next case's
    // slice.
    app->WaitForExchanges();
    EXPECT_EQ(after(n), c.want) << c.name;
  }
  EXPECT_EQ(log->Text(), "");  // ignored links leave no line
}

// A failed exchange has to reach both the log and the sign-in screen, through either entry point,
// while the code from the link stays out of the log. The error is set before the link is sent
// because the exchange starts at once.
TEST_F(AppTest, FailedExchangeIsLoggedAndShownOnTheSignInScreen) {
  service->exchangeError = "invalid state";
  auto app = makeApp();
  app->Startup(ctx);
  app->OnSecondInstanceLaunch({"orlank-file-migration-agent://auth-response?code=secret-code&state=s1"});
  app->WaitForExchanges();
  EXPECT_TRUE(journal.WaitFor("emit auth:error invalid state"));
  EXPECT_NE(log->Text().find("❌ PKCE auth failed (second instance): invalid state"),
            std::string::npos)
      << log->Text();
  app->OnURLOpen("orlank-file-migration-agent://auth-response?code=secret-code&state=s1");
  app->WaitForExchanges();
  // The earlier line reads "failed (second instance):", so it cannot satisfy this search. A match
  // proves that OnURLOpen logged its own failure.
  EXPECT_NE(log->Text().find("❌ PKCE auth failed: invalid state"), std::string::npos);
  EXPECT_EQ(log->Text().find("secret-code"), std::string::npos);
}

// Unlike a second launch, an opened URL must not raise the window. The exact journal slice shows
// this: one exchange, one error for the link without a code, and nothing for the foreign link.
TEST_F(AppTest, URLOpenMakesNoWindowCallsAndLogsStepsOnlyUnderDebug) {
  auto app = makeApp();
  app->Startup(ctx);
  size_t n = journal.All().size();
  app->OnURLOpen("orlank-file-migration-agent://auth-response?code=topsecret&state=s1");
  app->WaitForExchanges();
  // Needs no wait, because a link without a code is turned down before an exchange begins.
  app->OnURLOpen("orlank-file-migration-agent://auth-response?state=s1");
  app->OnURLOpen("https://example.test/");
  EXPECT_EQ(after(n), (std::vector<std::string>{"service HandlePKCEAuthResponse topsecret s1",
                                                std::string("emit auth:error ") + kMissingAuthParams}));
  EXPECT_EQ(log->Text(), "");

  ::setenv("ORLANK_AUTH_DEBUG", "1", 1);
  // The variable was set after the App had started, and the steps are logged all the same. The App
  // therefore looks at it when a link arrives and must not settle it once at startup.
  app->OnURLOpen("orlank-file-migration-agent://auth-response?code=topsecret&state=s1");
  app->WaitForExchanges();
  app->OnURLOpen("https://example.test/");
  std::string text = log->Text();
  EXPECT_NE(text.find("📝 Parsed URL - Scheme: orlank-file-migration-agent, Host: auth-response"),
            std::string::npos);
  EXPECT_NE(text.find("✅ Calling HandlePKCEAuthResponse"), std::string::npos);
  EXPECT_NE(text.find("⚠️  URL doesn't match expected format - expected scheme: "
                      "orlank-file-migration-agent, host: auth-response"),
            std::string::npos);
  // Debug output describes the link by scheme and host, and the code itself must not appear even
  // then.
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
}

// At startup a damaged settings file must not block the App: it logs a warning, goes on with the
// defaults and overwrites the file. The source path commands behave differently when they have to
// load the same file themselves: they return an error.
TEST_F(AppTest, UnreadableSettingsFallBackToDefaultsAndAreReplacedAtOnce) {
  ASSERT_TRUE(core::MkdirAll(dir + "/OrlankFileMigration", 0700));
  ASSERT_TRUE(core::WriteFile(configPath(), "{not json", 0600));
  auto app = makeApp();
  app->Startup(ctx);
  EXPECT_NE(log->Text().find("Warning: failed to load config: "), std::string::npos);
  // Decodes the file itself, which proves the replacement reached the disk and not just the App's
  // memory.
  auto saved = config::DecodeConfig(core::ReadFile(configPath()).value_or(""));
  ASSERT_TRUE(saved) << core::ReadFile(configPath()).value_or("");
  EXPECT_EQ(*saved, config::DefaultConfig());
}

TEST_F(AppTest, SourcePathComesFromTheSettingsOnceLoaded) {
  ASSERT_TRUE(core::MkdirAll(dir + "/OrlankFileMigration", 0700));
  config::AppConfig c = config::DefaultConfig();
  c.sourcePath = "/srv/clients";
  ASSERT_TRUE(core::WriteFile(configPath(), config::EncodeConfig(c), 0600));
  auto app = makeApp();
  EXPECT_EQ(app->GetSourcePath(), "");  // no settings copy before startup
  app->Startup(ctx);
  EXPECT_EQ(app->GetSourcePath(), "/srv/clients");
  // Checked before the next line calls the provider that Startup handed to the service.
  ASSERT_TRUE(service->Provider());
  EXPECT_EQ(service->Provider()(), "/srv/clients");
}

// Each step has to run even when an earlier one fails: here both the sleep release and the log
// upload fail, yet the journal goes on to the unregistration. The upload comes before
// UnregisterAgent.
TEST_F(AppTest, ShutdownRunsItsStepsInOrderAndUploadsOnItsOwnDeadline) {
  auto app = makeApp();
  app->Startup(ctx);
  size_t n = journal.All().size();
  cancelCtx();  // the window's context may already be winding down
  app->Shutdown();
  EXPECT_EQ(after(n), (std::vector<std::string>{
                          "sleep AllowSleep",
                          "updater Stop",
                          "service StopPeriodicLogUpload",
                          "service UploadLogs",
                          "service StopOrchestrator",
                          "service UnregisterAgent",
                      }));
  ASSERT_TRUE(service->uploadCtx);
  ASSERT_TRUE(service->uploadCtx->Deadline().has_value());
  auto left = *service->uploadCtx->Deadline() - core::Clock::now();
  // The time left is measured after Shutdown returned, so it can't exceed the full timeout. Asking
  // for more than half shows that the deadline was set afresh, with slack for a slow machine.
  EXPECT_GT(left, kShutdownLogUploadTimeout / 2);
  EXPECT_LE(left, kShutdownLogUploadTimeout);
  // The unregistration still gets its try, within the whole shutdown's
  // budget, not the window's ended context.
  ASSERT_TRUE(service->unregisterCtx);
  // Reads a flag kept by the fake instead of asking the context now, because the context may have
  // ended once Shutdown returned.
  EXPECT_TRUE(service->unregisterCtxLive);
  ASSERT_TRUE(service->unregisterCtx->Deadline().has_value());
  EXPECT_LE(*service->unregisterCtx->Deadline() - core::Clock::now(), kShutdownTimeout);
  std::string text = log->Text();
  EXPECT_NE(text.find("Warning: failed to allow sleep on shutdown: inhibitor gone"), std::string::npos);
  EXPECT_NE(text.find("App: log upload on shutdown failed: no agent ID"), std::string::npos);
}

// An App with default dependencies has no service and has started nothing, so Shutdown must cope
// with all of that being absent. Without a version in its dependencies the App reports "dev".
TEST_F(AppTest, ShutdownWithoutStartupOrServiceDoesNothingHarmful) {
  App bare;
  bare.Shutdown();
  EXPECT_TRUE(journal.All().empty());
  EXPECT_EQ(bare.GetAppVersion(), "dev");
}

// Runs from inside the temporary folder so that relative paths have a known base. Three inputs are
// refused with distinct messages, and the last is stored in absolute, cleaned form: in
// clients/./Acme/.. the dot drops out and Acme cancels against the two dots, leaving the clients
// folder.
TEST_F(AppTest, SetStoredSourcePathStoresTheAbsoluteFolderAndWakesTheService) {
  ASSERT_TRUE(core::MkdirAll(dir + "/clients/Acme", 0700));
  ASSERT_TRUE(core::WriteFile(dir + "/clients/notes.txt", "x", 0600));
  // The working directory belongs to the whole process, so it is saved here and put back before
  // TearDown deletes the folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  auto app = makeApp();
  app->Startup(ctx);
  size_t n = journal.All().size();

  struct Case {
    std::string path;
    std::string error;  // prefix; "" for success
  };
  for (const Case& c : std::vector<Case>{
           {"", "path is required"},
           {"missing", "path does not exist: "},
           {"clients/notes.txt", "path is not a directory: " + dir + "/clients/notes.txt"},
           {"clients/./Acme/..", ""},
       }) {
    auto st = app->SetStoredSourcePath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.path;
      // Compares the beginning only, since a message may go on with a path or the system's own
      // text.
      EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
  // Read after the working directory has changed back, so a path stored in relative form would not
  // pass.
  EXPECT_EQ(app->GetSourcePath(), dir + "/clients");
  auto saved = config::DecodeConfig(core::ReadFile(configPath()).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sourcePath, dir + "/clients");
  // Four calls leave a single entry: the refused paths must not reach the service.
  EXPECT_EQ(after(n), (std::vector<std::string>{"service SetSourcePathProvider"}));
  EXPECT_EQ(service->Provider()(), dir + "/clients");

  ASSERT_TRUE(app->ClearStoredSourcePath());
  EXPECT_EQ(app->GetSourcePath(), "");
  EXPECT_EQ(config::DecodeConfig(core::ReadFile(configPath()).value_or(""))->sourcePath, "");
}

// Before Startup the two kinds of command differ. Preferences report that the settings are
// missing, while SetStoredSourcePath loads them itself, after which preferences work too and show
// the default of true.
TEST_F(AppTest, SourcePathCommandsLoadTheSettingsWhenStartupHasNot) {
  ASSERT_TRUE(core::MkdirAll(dir + "/clients", 0700));
  auto app = makeApp();
  EXPECT_FALSE(app->GetPreference("keep_computer_awake"));
  EXPECT_EQ(app->SetPreference("keep_computer_awake", true).error().Message(), "app config not initialized");
  ASSERT_TRUE(app->SetStoredSourcePath(dir + "/clients"));
  EXPECT_EQ(app->GetSourcePath(), dir + "/clients");
  EXPECT_TRUE(app->GetPreference("keep_computer_awake").value_or(false));
}

// A sleep request needs both a running migration and the preference. The count n stays fixed, so
// each expected list is the full history since Startup. The fake's release fails unless told
// otherwise, which is why the stop returns an error here although the release was attempted and
// journalled.
TEST_F(AppTest, KeepAwakeFollowsTheMigrationAndThePreference) {
  auto app = makeApp();
  app->Startup(ctx);
  size_t n = journal.All().size();
  // Outside a migration a preference change only saves.
  ASSERT_TRUE(app->SetPreference("keep_computer_awake", false));
  EXPECT_TRUE(after(n).empty());
  EXPECT_FALSE(app->GetPreference("keep_computer_awake").value());
  // Turned off: starting a migration requests nothing...
  ASSERT_TRUE(app->Awake().StartForMigration());
  EXPECT_TRUE(after(n).empty());
  // ...switching it on during the migration requests at once...
  ASSERT_TRUE(app->SetPreference("keep_computer_awake", true));
  EXPECT_EQ(after(n), (std::vector<std::string>{"sleep PreventSleep"}));
  // ...and the end releases it; the manager's failure is returned and logged.
  auto st = app->Awake().StopForMigration();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "inhibitor gone");
  EXPECT_NE(log->Text().find("Warning: failed to allow sleep: inhibitor gone"), std::string::npos);
  EXPECT_EQ(after(n), (std::vector<std::string>{"sleep PreventSleep", "sleep AllowSleep"}));
  // After the migration a change touches nothing again.
  ASSERT_TRUE(app->SetPreference("keep_computer_awake", false));
  EXPECT_EQ(after(n).size(), 2u);
  // With the default (awake) a new migration requests at once.
  ASSERT_TRUE(app->SetPreference("keep_computer_awake", true));
  ASSERT_TRUE(app->Awake().StartForMigration());
  EXPECT_EQ(after(n).back(), "sleep PreventSleep");
}

// Calls go through the registry as the page makes them, with arguments in a JSON array and a body
// that holds either a result or an error. Startup has not run, so the source path is empty and
// preferences answer with an error.
TEST_F(AppTest, BindsTheAppOperations) {
  auto app = makeApp();
  bridge::Registry reg;
  app->BindOperations(reg);
  EXPECT_EQ(reg.Call("App", "GetAppVersion", core::Json::array()).body,
            (core::Json{{"result", "1.5.4"}}));
  EXPECT_EQ(reg.Call("App", "GetSourcePath", core::Json::array()).body,
            (core::Json{{"result", ""}}));
  EXPECT_EQ(reg.Call("App", "SetStoredSourcePath", core::Json::array({""})).body,
            (core::Json{{"error", "path is required"}}));
  EXPECT_EQ(reg.Call("App", "GetPreference", core::Json::array({"enable_debug_tools"})).body,
            (core::Json{{"error", "app config not initialized"}}));
  for (const char* name : {"ClearStoredSourcePath", "SetPreference", "StartKeepAwakeForMigration",
                           "StopKeepAwakeForMigration"}) {
    // These calls lack arguments or settings and may well fail. A status other than 404 is enough
    // to show that the name is bound.
    EXPECT_NE(reg.Call("App", name, core::Json::array()).status, 404) << name;
  }
}

// ---- source folder ------------------------------------------------------------

TEST_F(AppTest, StartupAfterASourceCommandKeepsWhatItStored) {
  ASSERT_TRUE(core::MkdirAll(dir + "/clients", 0755));
  auto app = makeApp();
  ASSERT_TRUE(app->SetStoredSourcePath(dir + "/clients"));
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, false));
  app->Startup(ctx);
  EXPECT_EQ(app->GetSourcePath(), dir + "/clients");
  EXPECT_FALSE(app->GetPreference(config::kKeepComputerAwake).value());
  auto saved = config::LoadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sourcePath, dir + "/clients");
}

// Each command that needs the settings passes the load failure on, and the App does not adopt
// defaults: the source path stays empty. Startup is the step that replaces such a file.
TEST_F(AppTest, SourcePathCommandsReportAnUnreadableSettingsFile) {
  ASSERT_TRUE(core::MkdirAll(dir + "/OrlankFileMigration", 0700));
  ASSERT_TRUE(core::WriteFile(configPath(), "{not json", 0600));
  auto app = makeApp();
  auto st = app->SetStoredSourcePath(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(app->GetSourcePath(), "");
  EXPECT_FALSE(app->ClearStoredSourcePath());
  EXPECT_FALSE(app->Awake().StartForMigration());
}

// ---- preferences and keep-awake -------------------------------------------------

TEST_F(AppTest, PreferencesNeedTheSettingsAndAreSaved) {
  auto app = makeApp();
  EXPECT_EQ(app->GetPreference(config::kKeepComputerAwake).error().Message(), "app config not initialized");
  EXPECT_EQ(app->SetPreference("x", true).error().Message(), "app config not initialized");
  app->Startup(ctx);
  EXPECT_TRUE(app->GetPreference(config::kKeepComputerAwake).value());
  // A preference name that was never stored reads as false and is not an error.
  EXPECT_FALSE(app->GetPreference("never_used").value());
  size_t n = journal.All().size();
  // No migration asked for keep-awake: only the preference changes.
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, false));
  ASSERT_TRUE(app->SetPreference(config::kEnableDebugTools, true));
  EXPECT_TRUE(afterWith(n, "sleep ").empty());
  auto saved = config::LoadConfig();
  ASSERT_TRUE(saved);
  // Reads the file afresh, apart from the App's copy, which is checked separately below.
  EXPECT_FALSE(saved->GetPreference(config::kKeepComputerAwake).value());
  EXPECT_TRUE(saved->GetPreference(config::kEnableDebugTools).value());
  EXPECT_FALSE(app->GetPreference(config::kKeepComputerAwake).value());
}

TEST_F(AppTest, UploadLimitIsSavedAndAppliedAtOnceAndRefusedWhenUnusable) {
  http::RateLimiter limiter;
  // The App gets a plain pointer, so the limiter has to outlive it; declaring it first ensures
  // that.
  auto app = makeApp([&](AppDeps& d) { d.uploadLimiter = &limiter; });
  bridge::Registry reg;
  app->BindOperations(reg);
  EXPECT_EQ(reg.Call("App", "GetUploadLimit", core::Json::array()).body,
            (core::Json{{"error", "app config not initialized"}}));
  app->Startup(ctx);
  auto off = reg.Call("App", "GetUploadLimit", core::Json::array()).body;
  EXPECT_EQ(off["result"]["enabled"], false);
  EXPECT_EQ(off["result"]["inForce"], false);

  // On, all the time: the limiter holds 40 Mbit/s and the file keeps it.
  core::Json on = off["result"];
  on["enabled"] = true;
  on["mbps"] = 40;
  EXPECT_EQ(reg.Call("App", "SetUploadLimit", core::Json::array({on})).body, (core::Json{{"result", nullptr}}));
  EXPECT_EQ(limiter.Get().mbps, 40);
  EXPECT_TRUE(limiter.InForce());
  EXPECT_EQ(reg.Call("App", "GetUploadLimit", core::Json::array()).body["result"]["inForce"], true);
  ASSERT_TRUE(config::LoadConfig());
  EXPECT_EQ(config::LoadConfig()->uploadLimit.mbps, 40);

  // Unusable settings are refused whole: nothing saved, the limit in force stays.
  struct Case {
    core::Json patch;
    std::string want;
  } cases[] = {
      {{{"mbps", 0}}, "upload limit: mbps must be between 0.1 and 100000: 0"},
      {{{"scheduled", true}, {"from", "25:00"}}, "upload limit: bad time \"25:00\""},
      {{{"scheduled", true}, {"days", {7}}}, "upload limit: bad weekday 7"},
      {{{"scheduled", true}, {"days", core::Json::array()}}, "upload limit: hours need at least one day"},
      {{{"mbps", "fast"}},
       "json: cannot unmarshal string into Go struct field AppConfig.upload_limit.mbps of type float64"},
  };
  for (const auto& c : cases) {
    core::Json bad = on;
    // Overwrites just the patched keys, so each case differs from the accepted settings in the
    // fields under test. The first case, for example, keeps enabled as true and changes mbps from
    // 40 to 0.
    bad.update(c.patch);
    EXPECT_EQ(reg.Call("App", "SetUploadLimit", core::Json::array({bad})).body, (core::Json{{"error", c.want}}));
  }
  EXPECT_EQ(limiter.Get().mbps, 40);
  EXPECT_EQ(config::LoadConfig()->uploadLimit.mbps, 40);

  // Off again: no limit, and the next start applies what was saved.
  on["enabled"] = false;
  ASSERT_TRUE(app->SetUploadLimit(on));
  EXPECT_FALSE(limiter.InForce());
  on["enabled"] = true;
  on["mbps"] = 8;
  ASSERT_TRUE(app->SetUploadLimit(on));
  // A fresh limiter has not seen the earlier calls, so a value of 8 can come only from the file
  // that the second App loads in its Startup.
  http::RateLimiter fresh;
  auto next = makeApp([&](AppDeps& d) { d.uploadLimiter = &fresh; });
  next->Startup(ctx);
  EXPECT_EQ(fresh.Get().mbps, 8);
}

TEST_F(AppTest, KeepAwakeRequestIsHeldExactlyWhileMigrationAndPreferenceSayAndEndsAtShutdown) {
  auto app = makeApp();
  app->Startup(ctx);
  // The fake's release fails by default; clearing the error lets the stops and the switches to off
  // succeed.
  keepAwake->allowError.clear();

  // Preference off: the migration requests nothing; switching it on
  // requests at once, off again releases; the end of the migration releases.
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, false));
  size_t n = journal.All().size();
  ASSERT_TRUE(app->Awake().StartForMigration());
  EXPECT_TRUE(afterWith(n, "sleep ").empty());
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, true));
  EXPECT_TRUE(keepAwake->IsActive());
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, false));
  EXPECT_FALSE(keepAwake->IsActive());
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, true));
  ASSERT_TRUE(app->Awake().StopForMigration());
  EXPECT_FALSE(keepAwake->IsActive());
  // The first start adds nothing because the preference is off. Then on, off, on and the end of
  // the migration give the four entries in turn.
  EXPECT_EQ(afterWith(n, "sleep "), (std::vector<std::string>{"sleep PreventSleep", "sleep AllowSleep",
                                                              "sleep PreventSleep", "sleep AllowSleep"}));
  // After the migration a preference change touches nothing.
  n = journal.All().size();
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, false));
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, true));
  EXPECT_TRUE(afterWith(n, "sleep ").empty());

  // Preference on (the default): the migration requests at once.
  ASSERT_TRUE(app->Awake().StartForMigration());
  EXPECT_TRUE(keepAwake->IsActive());
  // The migration is still running here, so Shutdown itself has to give the request back.
  app->Shutdown();
  EXPECT_FALSE(keepAwake->IsActive());
}

// The two callers treat a manager failure differently: starting or stopping a migration returns
// it, while SetPreference logs it and succeeds, because the preference itself was saved.
TEST_F(AppTest, KeepAwakeFailuresAreLoggedAndReturnedButNeverFailAPreference) {
  auto app = makeApp();
  app->Startup(ctx);
  keepAwake->preventError = "connect to system bus: No such file or directory";
  auto st = app->Awake().StartForMigration();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), keepAwake->preventError);
  EXPECT_NE(log->Text().find("Warning: failed to prevent sleep: connect to system bus"), std::string::npos);
  // The request stays set: a working manager is asked at the next switch.
  EXPECT_TRUE(app->SetPreference(config::kKeepComputerAwake, true));
  keepAwake->preventError.clear();
  // The value was true already. Setting it again still asks the manager, so a request that failed
  // earlier gets another try.
  ASSERT_TRUE(app->SetPreference(config::kKeepComputerAwake, true));
  EXPECT_TRUE(keepAwake->IsActive());
  EXPECT_TRUE(app->SetPreference(config::kKeepComputerAwake, false));  // release fails: logged only
  EXPECT_NE(log->Text().find("Warning: failed to allow sleep: inhibitor gone"), std::string::npos);
  // The file holds the new value although the release failed.
  EXPECT_FALSE(config::LoadConfig()->GetPreference(config::kKeepComputerAwake).value());
  auto stop = app->Awake().StopForMigration();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "inhibitor gone");
}

// None of the factories are set, so Startup has no keep-awake manager to create. Migration and
// preference calls must still succeed, so callers need no special case for such a build.
TEST_F(AppTest, KeepAwakeWithoutAManagerIsANoOp) {
  AppDeps deps;  // no keep-awake in this build
  App app(std::move(deps));
  app.Startup(ctx);
  EXPECT_TRUE(app.Awake().StartForMigration());
  EXPECT_TRUE(app.SetPreference(config::kKeepComputerAwake, true));
  EXPECT_TRUE(app.Awake().StopForMigration());
}

// ---- updates --------------------------------------------------------------------

TEST_F(AppTest, ManualUpdateCheckNeedsTheCheckerAndAsksItWithTheWindowContext) {
  auto app = makeApp();
  bridge::Registry reg;
  app->BindOperations(reg);
  EXPECT_EQ(reg.Call("App", "CheckForUpdates", core::Json::array()).body,
            (core::Json{{"error", "update service not initialized"}}));
  app->Startup(ctx);
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(reg.Call("App", "CheckForUpdates", core::Json::array()).body, (core::Json{{"result", nullptr}}));
  EXPECT_TRUE(journal.WaitFor("updater CheckForUpdates"));
  updater->newer = updater::UpdateInfo{"1.6.0", "critical", "2025-01-01", "notes", "https://dl.example/i.exe"};
  auto body = reg.Call("App", "CheckForUpdates", core::Json::array()).body;
  EXPECT_EQ(body["result"]["version"], "1.6.0");
  EXPECT_EQ(body["result"]["downloadUrl"], "https://dl.example/i.exe");
  // The newer version is still set, so this also shows that the error wins over it.
  updater->checkError = "failed to fetch update manifest: unexpected status code: 404";
  EXPECT_EQ(reg.Call("App", "CheckForUpdates", core::Json::array()).body,
            (core::Json{{"error", updater->checkError}}));
}

// The base address is read on each call: one App, never started, follows the variable as the loop
// changes it. A trailing slash on the base must not double in the result, and a scheme other than
// http or https gives an empty string.
TEST_F(AppTest, DownloadURLIsTheDefaultInstallerAndOnlyEverAWebAddress) {
  App app;
#ifdef _WIN32
  const std::string kInstaller = "/windows/file-migration-agent-installer.exe";
#else
  const std::string kInstaller = "/linux/orlank-file-migration-agent_amd64.deb";  // never the Windows installer
#endif
  struct Case {
    std::string base;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://updates.example/file-migration", "https://updates.example/file-migration" + kInstaller},
           {"http://127.0.0.1:9/file-migration/", "http://127.0.0.1:9/file-migration" + kInstaller},
           {"file:///tmp/evil", ""},
           {"javascript:alert(1)", ""},
       }) {
    ::setenv("ORLANK_UPDATE_BASE_URL", c.base.c_str(), 1);
    EXPECT_EQ(app.GetUpdateDownloadURL(), c.want) << c.base;
  }
  ::unsetenv("ORLANK_UPDATE_BASE_URL");
}

TEST_F(AppTest, BindsEveryAppCommand) {
  auto app = makeApp();
  bridge::Registry reg;
  app->BindOperations(reg);
  for (const char* m : {"SetStoredSourcePath", "ClearStoredSourcePath", "GetPreference", "SetPreference",
                        "GetUploadLimit", "SetUploadLimit",
                        "GetSkippedEntries", "ClearSkippedEntries", "StartKeepAwakeForMigration",
                        "StopKeepAwakeForMigration", "CheckForUpdates", "GetUpdateDownloadURL",
                        "SaveCSVFile"}) {
    EXPECT_TRUE(reg.Has("App", m)) << m;
  }
  // The page's encodings: errors as text, empty lists as arrays.
  EXPECT_EQ(reg.Call("App", "SetStoredSourcePath", core::Json::array({""})).body,
            (core::Json{{"error", "path is required"}}));
  EXPECT_EQ(reg.Call("App", "GetPreference", core::Json::array({"keep_computer_awake"})).body,
            (core::Json{{"error", "app config not initialized"}}));
  // No entries must come back as an empty array and not as null, so the page can loop over the
  // answer without a check.
  EXPECT_EQ(reg.Call("App", "GetSkippedEntries", core::Json::array({"t1"})).body,
            (core::Json{{"result", core::Json::array()}}));
  app->Startup(ctx);
  EXPECT_EQ(reg.Call("App", "SetPreference", core::Json::array({"keep_computer_awake", false})).body,
            (core::Json{{"result", nullptr}}));
  EXPECT_EQ(reg.Call("App", "GetPreference", core::Json::array({"keep_computer_awake"})).body,
            (core::Json{{"result", false}}));
}

// ---- saving a CSV file ------------------------------------------------------------

TEST_F(AppTest, SaveCSVFileWritesWhereTheUserChoseOrNothingWhenCancelled) {
  const std::string content = "Folder,Path,Reason\r\nAcme,secret-client-list.pdf,too large\r\n";
  struct Case {
    std::string name;
    std::function<core::Result<std::string>()> answer;  // the dialog's answer
    std::string want;                                   // result, or the error's beginning
    bool wantError;
    std::string written;  // the file that must then hold content ("" for none)
  };
  const std::string out = dir + "/out";
  ASSERT_TRUE(core::MkdirAll(out, 0755));
  // Longer than the new content and with mode 0600, so a leftover tail or a kept old mode would
  // show in the checks below.
  ASSERT_TRUE(core::WriteFile(out + "/old.csv", "old contents that are longer than the new ones", 0600));
  std::vector<Case> cases = {
      {"saved", [&] { return core::Result<std::string>(out + "/list.csv"); }, out + "/list.csv", false,
       out + "/list.csv"},
      {"an existing file is replaced whole",
       [&] { return core::Result<std::string>(out + "/old.csv"); }, out + "/old.csv", false, out + "/old.csv"},
      {"cancelled", [] { return core::Result<std::string>(std::string()); }, "", false, ""},
      {"write error names the path",
       [&] { return core::Result<std::string>(out + "/missing/list.csv"); },
       "failed to write " + out + "/missing/list.csv: open ", true, ""},
      {"no dialog", [] { return core::Result<std::string>(core::Fail("folder picker unavailable")); },
       "save dialog: folder picker unavailable", true, ""},
  };
  auto app = makeApp();
  // The dialog needs the window's context, which arrives with Startup.
  EXPECT_EQ(app->SaveCSVFile("skipped-files.csv", content).error().Message(),
            "application context not available");
  app->Startup(ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime->saveAnswer = c.answer();
    auto r = app->SaveCSVFile("skipped-files.csv", content);
    if (c.wantError) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
    if (!c.written.empty()) {
      EXPECT_EQ(core::ReadFile(c.written).value_or(""), content);
      // The mask drops the file type bits, leaving the permissions to compare.
      EXPECT_EQ(core::Stat(c.written)->mode & 0777, static_cast<mode_t>(kSavedFileMode));
    }
  }
  // Cancelled and failed saves leave nothing behind: no temporary file, no target.
  auto entries = core::ReadDir(out);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The folder named missing is absent as well: a failed save must not create the parent folder.
  // The comparison relies on the entries coming in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"list.csv", "old.csv"}));
  // The dialog proposes the page's name with a CSV filter, and the content is never logged.
  EXPECT_EQ(runtime->lastSaveOptions.defaultFilename, "skipped-files.csv");
  ASSERT_EQ(runtime->lastSaveOptions.filters.size(), 1u);
  EXPECT_EQ(runtime->lastSaveOptions.filters[0].pattern, "*.csv");
  EXPECT_EQ(log->Text().find("secret-client-list"), std::string::npos);
}

TEST_F(AppTest, SaveCSVFileProposesOnlyAFileNameAndIsBound) {
  auto app = makeApp();
  bridge::Registry reg;
  app->BindOperations(reg);
  app->Startup(ctx);
  // An empty answer cancels the save, so the loop can inspect the proposed names without writing a
  // file.
  runtime->saveAnswer = std::string();
  // The proposed name is cut to its last component, so the page can't steer the dialog to another
  // folder. An empty name or two dots leave nothing to propose.
  for (const auto& [given, proposed] : std::vector<std::pair<std::string, std::string>>{
           {"../../elsewhere/list.csv", "list.csv"}, {"/etc/list.csv", "list.csv"}, {"", ""}, {"..", ""}}) {
    EXPECT_EQ(reg.Call("App", "SaveCSVFile", core::Json::array({given, "a\r\n"})).body,
              (core::Json{{"result", ""}}))
        << given;
    EXPECT_EQ(runtime->lastSaveOptions.defaultFilename, proposed) << given;
  }
  // The page's name is just a proposal: x.csv is passed, but the file goes to the path that the
  // dialog returned.
  runtime->saveAnswer = dir + "/bound.csv";
  EXPECT_EQ(reg.Call("App", "SaveCSVFile", core::Json::array({"x.csv", "a,b\r\n"})).body,
            (core::Json{{"result", dir + "/bound.csv"}}));
  EXPECT_EQ(core::ReadFile(dir + "/bound.csv").value_or(""), "a,b\r\n");
}

}  // namespace
}  // namespace orlank::app
