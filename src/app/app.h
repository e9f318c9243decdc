// The application object: the window shell's lifecycle hooks and the App
// operations the page calls.
//
// The process entry makes one App and hands its hooks to the shell:
//   Startup(ctx)                 once, on a shell task, when the shell runs;
//   Shutdown()                   once, on the entry thread, when it closes;
//   OnSecondInstanceLaunch(args) for each later launch, one at a time on the
//                                shell's hand-over task, and from Startup for
//                                the deep link kept at entry;
//   OnURLOpen(url)               on platforms that deliver URL-open events.
// A deep link "orlank-file-migration-agent://auth-response?code=..&state=.."
// raises the window and starts the code exchange on a task of App's own;
// anything else is ignored. The code never reaches a log line.
//
// The keep-awake manager and the update checker are made through factories
// (empty factories: none is made), so the packages that implement them plug in
// without touching App, and tests pass fakes. App joins its exchange tasks in
// its destructor.
//
// The App commands (bound under "App") and their errors, as the page shows them:
//   SetStoredSourcePath(path)   "path is required", "failed to resolve path: …",
//                               "path does not exist: …", "path is not a
//                               directory: <abs>", or the settings' load/save
//                               error; on success the account service is handed
//                               the source-folder function again, which lets an
//                               instruction parked for want of a folder proceed.
//   ClearStoredSourcePath()     the settings' load/save error.
//   GetPreference(key)          "app config not initialized" before Startup.
//   SetPreference(key, value)   "app config not initialized", or the save's
//                               error; a keep-awake failure is only logged.
//   GetUploadLimit()            the stored upload speed limit ("upload_limit"'s
//                               members) plus "inForce": whether it holds
//                               uploads back right now; "app config not
//                               initialized" before Startup.
//   SetUploadLimit(setting)     checks (upload_limit.h), saves and applies it at
//                               once to every upload, running ones included;
//                               "app config not initialized", the check's error
//                               (nothing saved or applied), or the save's error
//                               (applied all the same).
//   GetSkippedEntries(tenant)   the register's load error; "" means every tenant.
//   ClearSkippedEntries(tenant) the register's error; "" clears every tenant.
//   StartKeepAwakeForMigration  the settings' load error, or the keep-awake
//                               failure (also logged; the request stays set).
//   StopKeepAwakeForMigration   the keep-awake release failure (also logged).
//                               Both are KeepAwakeControl's (app/keep_awake_control.h).
//   CheckForUpdates()           "update service not initialized" before
//                               Startup, else the checker's error.
//   GetUpdateDownloadURL()      the default installer URL ("" when the update
//                               site is not an http(s) URL).
//   SaveCSVFile(name, content)  asks where to save through the window's save
//                               dialog (name's last path element proposed, a CSV
//                               filter) and writes content there atomically (a
//                               temporary file in the same folder, flushed to
//                               disk, renamed over the target). The chosen path,
//                               or "" when the user cancelled. Errors:
//                               "application context not available" before
//                               Startup, "save dialog: <cause>" when no dialog
//                               can be shown, "failed to write <path>: <cause>".
//                               The content never reaches a log line.
// Commands may overlap: the settings live in the shared store (its own lock),
// and KeepAwakeControl serialises every keep-awake decision with its request,
// so a preference switched on while a migration ends cannot leave the
// computer kept awake after StopKeepAwakeForMigration.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/keep_awake_control.h"
#include "bridge/account_service.h"
#include "config/config.h"
#include "core/context.h"
#include "core/mutex.h"
#include "product/product.h"
#include "core/json.h"
#include "core/task_group.h"
#include "fileops/source_commands.h"
#include "http/rate_limit.h"
#include "bridge/registry.h"
#include "bridge/runtime.h"
#include "skipped/store.h"
#include "updater/update_info.h"

namespace orlank::app {

inline constexpr const char* kMissingAuthParams =
    "Authentication failed: missing required parameters";
// The user who closed the window waits for the shutdown's log upload: a few
// seconds, not the half minute a run's own uploads get.
inline constexpr std::chrono::seconds kShutdownLogUploadTimeout{3};
// All of the shutdown's network work (that log upload, the run's own final
// upload as it stops, the unregistration) ends within this: a user who quits
// during a migration sees the process gone in about five seconds, even when
// the service no longer answers.
inline constexpr std::chrono::seconds kShutdownTimeout{5};
inline constexpr std::chrono::seconds kUpdateRequestTimeout{30};
// Mode of a file written by SaveCSVFile (the user's own document).
inline constexpr mode_t kSavedFileMode = 0644;

// The update checker (the updater package's Service).
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual void Start(const core::ContextPtr& ctx) = 0;
  virtual void Stop() = 0;
  // One check now: the newer release, or nullopt when there is none.
  virtual core::Result<std::optional<updater::UpdateInfo>> CheckForUpdates(const core::ContextPtr& ctx) = 0;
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
  // The installer's address GetUpdateDownloadURL answers; null: updater::DefaultDownloadURL.
  std::function<std::string()> downloadURL;
  std::chrono::milliseconds shutdownUploadTimeout = kShutdownLogUploadTimeout;
  std::chrono::milliseconds shutdownTimeout = kShutdownTimeout;
  // The limiter the upload speed limit is applied to; null: the process's.
  http::RateLimiter* uploadLimiter = nullptr;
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
  // Entry: the first command-line argument, handled by Startup.
  void SetPendingDeepLink(std::string url);

  void Startup(const bridge::AppContext& ctx);
  void Shutdown();
  void OnSecondInstanceLaunch(const std::vector<std::string>& args);
  void OnURLOpen(const std::string& url);

  // Bound operations.
  std::string GetAppVersion() const { return deps_.version; }
  std::string GetSourcePath() const;
  core::Status SetStoredSourcePath(const std::string& path);
  core::Status ClearStoredSourcePath();
  core::Result<bool> GetPreference(const std::string& key);
  core::Status SetPreference(const std::string& key, bool value);
  core::Result<core::Json> GetUploadLimit();
  core::Status SetUploadLimit(const core::Json& setting);
  core::Result<std::optional<updater::UpdateInfo>> CheckForUpdates();
  std::string GetUpdateDownloadURL() const;
  core::Result<std::string> SaveCSVFile(const std::string& defaultFilename, const std::string& content);

  // Binds App's operations under "App".
  void BindOperations(bridge::Registry& registry);

  // Joins the code exchanges still running (tests; the destructor does it too).
  void WaitForExchanges() { exchanges_.Wait(); }
  std::shared_ptr<config::Store> Store() const { return deps_.store; }
  // The keep-awake requests of a migration (bound as
  // "StartKeepAwakeForMigration" and "StopKeepAwakeForMigration").
  KeepAwakeControl& Awake() { return keepAwake_; }

 private:
  bridge::AppContext context() const;
  void emitDirect(const std::string& name, const core::Json& arg) const;
  void startExchange(const DeepLink& link, bool secondInstance);
  // Loads the settings copy when Startup has not (the commands that may
  // run first); the load's error otherwise.
  core::Status ensureConfig();
  bool configLoaded() const;
  // Takes the App's fields of a loaded record into the store (no save).
  void mergeLoaded(config::AppConfig rec);
  // Hands the stored upload limit to the limiter (an unusable one is logged
  // and leaves uploads unlimited).
  void applyUploadLimit();

  AppDeps deps_;
  mutable core::Mutex mu_;
  bridge::AppContext ctx_ GUARDED_BY(mu_);
  std::shared_ptr<bridge::AccountService> authSvc_;
  std::string pendingDeeplinkURL_ GUARDED_BY(mu_);
  bool configLoaded_ GUARDED_BY(mu_) = false;
  core::Mutex loadMu_ ACQUIRED_BEFORE(mu_);  // one settings load at a time
  std::unique_ptr<UpdateChecker> updaterSvc_ GUARDED_BY(mu_);
  // The source-folder commands (check, validate, scan, renames, picker).
  fileops::SourceFolderCommands sourceCmds_;
  KeepAwakeControl keepAwake_;
  core::TaskGroup exchanges_;
};

}  // namespace orlank::app
