// The application object: the window shell's lifecycle hooks and the App
// operations the page calls.
//
// The process entry makes one App and hands its hooks to the shell:
//   startup(ctx)                 once, on a shell task, when the shell runs;
//   shutdown(ctx)                once, on the entry thread, when it closes;
//   onSecondInstanceLaunch(args) for each later launch, one at a time on the
//                                shell's hand-over task, and from startup for
//                                the deep link kept at entry;
//   onURLOpen(url)               on platforms that deliver URL-open events.
// A deep link "orlank-file-migration-agent://auth-response?code=..&state=.."
// raises the window and starts the code exchange on a task of App's own;
// anything else is ignored. The code never reaches a log line.
//
// The keep-awake manager and the update checker are made through factories
// (empty factories: none is made), so the packages that implement them plug in
// without touching App, and tests pass fakes. App joins its exchange tasks in
// its destructor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/account_service.h"
#include "config/config.h"
#include "core/context.h"
#include "product/product.h"
#include "core/json.h"
#include "core/task_group.h"
#include "fileops/source_commands.h"
#include "bridge/registry.h"
#include "bridge/runtime.h"

namespace orlank::app {

inline constexpr const char* kMissingAuthParams =
    "Authentication failed: missing required parameters";
inline constexpr std::chrono::seconds kShutdownLogUploadTimeout{30};
inline constexpr std::chrono::seconds kUpdateRequestTimeout{30};

// The keep-awake manager (the sleep package's Manager).
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual core::Status PreventSleep() = 0;
  virtual core::Status AllowSleep() = 0;
  virtual bool IsActive() = 0;
};

// The update checker (the updater package's Service).
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual void Start(const core::ContextPtr& ctx) = 0;
  virtual void Stop() = 0;
};
// Emits one (event name, data) pair of the update checker to the page.
using UpdateEventHandler = std::function<void(const std::string& name, const core::Json& data)>;

struct UpdateCheckerSettings {
  std::chrono::seconds requestTimeout = kUpdateRequestTimeout;
  UpdateEventHandler onEvent;
};

struct AppDeps {
  std::string version = "dev";
  // The settings both holders share; App makes one when empty.
  std::shared_ptr<config::Store> store;
  std::function<core::Result<config::AppConfig>()> loadConfig = config::LoadConfig;
  std::function<std::unique_ptr<KeepAwake>()> makeKeepAwake;
  std::function<std::unique_ptr<UpdateChecker>(UpdateCheckerSettings)> makeUpdateChecker;
  std::chrono::milliseconds shutdownUploadTimeout = kShutdownLogUploadTimeout;
};

// The parts of a deep link App acts on.
struct DeepLink {
  std::string scheme;  // lower case
  std::string host;    // as written
  std::string code;    // first values, percent-decoded, missing ones empty
  std::string state;
  // Ours: the product's scheme (in any case) and the host exactly "auth-response".
  bool IsSignIn() const;
};
// The one parser of deep links: the parts of any URL, an error only when the
// text is not a URL. Callers act on the link only when IsSignIn().
core::Result<DeepLink> ParseDeepLink(const std::string& raw);

class App {
 public:
  explicit App(AppDeps deps = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Entry: the service, made before the shell runs; never replaced.
  void SetAccountService(std::shared_ptr<bridge::AccountService> svc);
  // Entry: the first command-line argument, handled by startup.
  void SetPendingDeepLink(std::string url);

  void startup(const bridge::AppContext& ctx);
  void shutdown(const bridge::AppContext& ctx);
  void onSecondInstanceLaunch(const std::vector<std::string>& args);
  void onURLOpen(const std::string& url);

  // Bound operations.
  std::string GetAppVersion() const { return deps_.version; }
  std::string GetSourcePath() const;
  std::string GetStoredSourcePath() const { return GetSourcePath(); }
  // Stores the folder, made absolute, as the source and saves the settings;
  // then hands the service the source-folder function again, which lets an
  // instruction waiting for a folder proceed. Errors: "path is required",
  // "failed to resolve path: <cause>", "path does not exist: <cause>",
  // "path is not a directory: <absolute path>", a load or save failure as is.
  core::Status SetStoredSourcePath(const std::string& path);
  // Empties the stored source folder and saves (loading the settings first
  // when start-up has not); a load or save failure is returned as is.
  core::Status ClearStoredSourcePath();
  // Preferences: "app config not initialized" before the settings are
  // loaded. Setting "keep_computer_awake" while a migration asked to keep the
  // computer awake requests or releases it at once (a failure is only logged).
  core::Result<bool> GetPreference(const std::string& key) const;
  core::Status SetPreference(const std::string& key, bool value);
  // Called when a migration starts and ends. Start requests keep-awake when
  // the preference allows it; both return the manager's failure (logged too).
  core::Status StartKeepAwakeForMigration();
  core::Status StopKeepAwakeForMigration();

  // Binds App's operations under "App".
  void BindOperations(bridge::Registry& registry);

  // Joins the code exchanges still running (tests; the destructor does it too).
  void WaitForExchanges() { exchanges_.Wait(); }
  std::shared_ptr<config::Store> Store() const { return deps_.store; }

 private:
  bridge::AppContext context() const;
  // Loads the settings when start-up has not; a load failure as is.
  core::Status ensureConfigLoaded();
  // The keep-awake manager, made on first use; it lives as long as App.
  KeepAwake* keepAwake();
  void emitDirect(const std::string& name, const core::Json& arg) const;
  void startExchange(const DeepLink& link, bool secondInstance);

  AppDeps deps_;
  mutable std::mutex mu_;
  bridge::AppContext ctx_;                  // guarded by mu_
  std::shared_ptr<bridge::AccountService> authSvc_;
  std::string pendingDeeplinkURL_;         // guarded by mu_
  bool configLoaded_ = false;              // guarded by mu_
  std::unique_ptr<KeepAwake> sleepMgr_;    // guarded by mu_
  bool keepAwakeRequested_ = false;        // guarded by mu_
  std::unique_ptr<UpdateChecker> updaterSvc_;  // guarded by mu_
  // The source-folder commands (check, validate, scan, renames, picker).
  fileops::SourceFolderCommands sourceCmds_;
  core::TaskGroup exchanges_;
};

}  // namespace orlank::app
