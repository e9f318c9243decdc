#include "app/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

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

class CaptureSink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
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
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv("AppData", dir.c_str(), 1);
    ::unsetenv("ORLANK_AUTH_DEBUG");
    log = std::make_shared<CaptureSink>();
    logging::SetPlainOutput(log, "");
    runtime = std::make_shared<FakeRuntime>(journal);
    service = std::make_shared<FakeService>(journal);
    auto [c, cancel] = core::WithCancel(core::Background());
    ctx = bridge::AppContext{c, runtime};
    cancelCtx = cancel;
  }
  void TearDown() override {
    logging::SetPlainOutput(logging::StderrSink(), "");
    ::unsetenv("AppData");
    ::unsetenv("ORLANK_AUTH_DEBUG");
    (void)core::RemoveAll(dir);
  }

  std::unique_ptr<App> makeApp() {
    AppDeps deps;
    deps.version = "1.5.4";
    deps.loadConfig = [this] {
      journal.Add("config load");
      return config::LoadConfig();
    };
    deps.makeKeepAwake = [this] { return std::make_unique<FakeKeepAwake>(journal); };
    deps.makeUpdateChecker = [this](UpdateCheckerSettings s) {
      EXPECT_EQ(s.requestTimeout, 30s);
      return std::make_unique<FakeUpdater>(journal, std::move(s));
    };
    auto a = std::make_unique<App>(std::move(deps));
    a->SetAccountService(service);
    return a;
  }

  std::string configPath() const { return dir + "/OrlankFileMigration/config.json"; }

  // Journal entries after the first `skip` ones.
  std::vector<std::string> after(size_t skip) {
    auto all = journal.All();
    return {all.begin() + static_cast<long>(std::min(skip, all.size())), all.end()};
  }

  std::string dir;
  Journal journal;
  std::shared_ptr<CaptureSink> log;
  std::shared_ptr<FakeRuntime> runtime;
  std::shared_ptr<FakeService> service;
  bridge::AppContext ctx;
  core::CancelFunc cancelCtx;
};

TEST_F(AppTest, StartupWithDeepLinkSavesSettingsAndStartsUpdaterBeforeTheExchange) {
  auto app = makeApp();
  app->SetPendingDeepLink("orlank-file-migration-agent://auth-response?code=c1&state=s1");
  app->startup(ctx);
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
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, config::DefaultConfig());
  // The kept link is handled once only.
  size_t n = journal.All().size();
  app->shutdown(ctx);
  for (const auto& e : after(n)) EXPECT_NE(e, "service HandlePKCEAuthResponse c1 s1");
}

TEST_F(AppTest, StartupSaveKeepsARegistrationMadeWhileItLoaded) {
  // On disk: an older registration, the user's folder and preference.
  config::AppConfig disk = config::DefaultConfig();
  disk.AgentID = "agent-old";
  disk.Source = "filefolders";
  disk.SourcePath = "/data/clients";
  disk.SetPreference(config::kKeepComputerAwake, false);
  ASSERT_TRUE(config::SaveConfig(disk));

  auto store = std::make_shared<config::Store>(disk);
  AppDeps deps;
  deps.store = store;
  deps.loadConfig = [&] {
    auto loaded = config::LoadConfig();
    // The account service registers anew between the App's load and save.
    EXPECT_TRUE(store->Update([](config::AppConfig& c) {
      c.AgentID = "agent-new";
      c.Source = "filecabinetcs";
    }));
    return loaded;
  };
  App app(std::move(deps));
  app.startup(ctx);

  config::AppConfig want = disk;
  want.AgentID = "agent-new";
  want.Source = "filecabinetcs";
  EXPECT_EQ(store->Get(), want);
  auto saved = config::LoadConfig();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, want);
  EXPECT_EQ(app.GetSourcePath(), "/data/clients");
  app.shutdown(ctx);
}

TEST_F(AppTest, DeepLinkTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<std::string> raise = {"window unminimise", "window show",
                                          "window show application"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = raise;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::string missing = std::string("emit auth:error ") + kMissingAuthParams;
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
  app->startup(ctx);
  for (const auto& c : cases) {
    size_t n = journal.All().size();
    app->onSecondInstanceLaunch(c.args);
    app->WaitForExchanges();
    EXPECT_EQ(after(n), c.want) << c.name;
  }
  EXPECT_EQ(log->Text(), "");  // ignored links leave no line
}

TEST_F(AppTest, FailedExchangeIsLoggedAndShownOnTheSignInScreen) {
  service->exchangeError = "invalid state";
  auto app = makeApp();
  app->startup(ctx);
  app->onSecondInstanceLaunch({"orlank-file-migration-agent://auth-response?code=secret-code&state=s1"});
  app->WaitForExchanges();
  EXPECT_TRUE(journal.WaitFor("emit auth:error invalid state"));
  EXPECT_NE(log->Text().find("❌ PKCE auth failed (second instance): invalid state"),
            std::string::npos)
      << log->Text();
  app->onURLOpen("orlank-file-migration-agent://auth-response?code=secret-code&state=s1");
  app->WaitForExchanges();
  EXPECT_NE(log->Text().find("❌ PKCE auth failed: invalid state"), std::string::npos);
  EXPECT_EQ(log->Text().find("secret-code"), std::string::npos);
}

TEST_F(AppTest, URLOpenMakesNoWindowCallsAndLogsStepsOnlyUnderDebug) {
  auto app = makeApp();
  app->startup(ctx);
  size_t n = journal.All().size();
  app->onURLOpen("orlank-file-migration-agent://auth-response?code=topsecret&state=s1");
  app->WaitForExchanges();
  app->onURLOpen("orlank-file-migration-agent://auth-response?state=s1");
  app->onURLOpen("https://example.test/");
  EXPECT_EQ(after(n), (std::vector<std::string>{"service HandlePKCEAuthResponse topsecret s1",
                                                std::string("emit auth:error ") + kMissingAuthParams}));
  EXPECT_EQ(log->Text(), "");

  ::setenv("ORLANK_AUTH_DEBUG", "1", 1);
  app->onURLOpen("orlank-file-migration-agent://auth-response?code=topsecret&state=s1");
  app->WaitForExchanges();
  app->onURLOpen("https://example.test/");
  std::string text = log->Text();
  EXPECT_NE(text.find("📝 Parsed URL - Scheme: orlank-file-migration-agent, Host: auth-response"),
            std::string::npos);
  EXPECT_NE(text.find("✅ Calling HandlePKCEAuthResponse"), std::string::npos);
  EXPECT_NE(text.find("⚠️  URL doesn't match expected format - expected scheme: "
                      "orlank-file-migration-agent, host: auth-response"),
            std::string::npos);
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
}

TEST_F(AppTest, UnreadableSettingsFallBackToDefaultsAndAreReplacedAtOnce) {
  ASSERT_TRUE(core::MkdirAll(dir + "/OrlankFileMigration", 0700));
  ASSERT_TRUE(core::WriteFile(configPath(), "{not json", 0600));
  auto app = makeApp();
  app->startup(ctx);
  EXPECT_NE(log->Text().find("Warning: failed to load config: "), std::string::npos);
  auto saved = config::DecodeConfig(core::ReadFile(configPath()).value_or(""));
  ASSERT_TRUE(saved) << core::ReadFile(configPath()).value_or("");
  EXPECT_EQ(*saved, config::DefaultConfig());
}

TEST_F(AppTest, SourcePathComesFromTheSettingsOnceLoaded) {
  ASSERT_TRUE(core::MkdirAll(dir + "/OrlankFileMigration", 0700));
  config::AppConfig c = config::DefaultConfig();
  c.SourcePath = "/srv/clients";
  ASSERT_TRUE(core::WriteFile(configPath(), config::EncodeConfig(c), 0600));
  auto app = makeApp();
  EXPECT_EQ(app->GetSourcePath(), "");  // no settings copy before startup
  app->startup(ctx);
  EXPECT_EQ(app->GetSourcePath(), "/srv/clients");
  EXPECT_EQ(app->GetStoredSourcePath(), "/srv/clients");
  ASSERT_TRUE(service->Provider());
  EXPECT_EQ(service->Provider()(), "/srv/clients");
}

TEST_F(AppTest, ShutdownRunsItsStepsInOrderAndUploadsOnItsOwnDeadline) {
  auto app = makeApp();
  app->startup(ctx);
  size_t n = journal.All().size();
  cancelCtx();  // the window's context may already be winding down
  app->shutdown(ctx);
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
  EXPECT_GT(left, 25s);
  EXPECT_LE(left, 30s);
  std::string text = log->Text();
  EXPECT_NE(text.find("Warning: failed to allow sleep on shutdown: inhibitor gone"), std::string::npos);
  EXPECT_NE(text.find("App: log upload on shutdown failed: no agent ID"), std::string::npos);
}

TEST_F(AppTest, ShutdownWithoutStartupOrServiceDoesNothingHarmful) {
  App bare;
  bare.shutdown(ctx);
  EXPECT_TRUE(journal.All().empty());
  EXPECT_EQ(bare.GetAppVersion(), "dev");
}

TEST_F(AppTest, BindsTheAppOperations) {
  auto app = makeApp();
  bridge::Registry reg;
  app->BindOperations(reg);
  EXPECT_EQ(reg.Call("App", "GetAppVersion", core::Json::array()).body,
            (core::Json{{"result", "1.5.4"}}));
  EXPECT_EQ(reg.Call("App", "GetSourcePath", core::Json::array()).body,
            (core::Json{{"result", ""}}));
}

}  // namespace
}  // namespace orlank::app
