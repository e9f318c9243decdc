// Service: tells the window when a newer version of the agent is published.
//
// Owned by App, which makes it at start-up, starts it with the UI context and
// stops it at shutdown; App also asks it directly when the user checks by
// hand. A check fetches the update site's manifest ("<base>/agent-updates.json",
// see update_info.h), compares its last (newest) entry with this build's
// version by semantic-version precedence (semver.h; a missing leading "v" is
// added to both first), and when the build is older announces the entry as
// "update:available". A failed fetch or an unreadable manifest is announced as
// "update:error" {"error": text}. Nothing is downloaded or installed here.
//
// Schedule (Start): one check after Options::firstCheckDelay (5 s), then one
// per Options::checkInterval (4 h) until Stop or until the UI context ends
// (which calls Stop). A failed check never ends the schedule; there are no
// retries within a check. The service remembers no results: every check that
// finds a newer release announces it again.
//
// The update site's base URL is a deployment setting: the environment
// variable ORLANK_UPDATE_BASE_URL when set, else the build's
// ORLANK_UPDATE_BASE_URL (build_settings.h). Only an http or https URL is
// ever handed on as the installer's address: GetDownloadURL answers "" for any
// other base, and an entry whose "downloadUrl" is not http or https, or names
// another platform's installer (FitsThisPlatform), is announced with the
// default installer URL instead.
//
// Errors of CheckForUpdates (after the "update:error" event):
//   "failed to fetch update manifest: failed to create request: …"  the base URL is not http(s)
//   "failed to fetch update manifest: failed to fetch manifest: …"  transport failure, time-out
//   "failed to fetch update manifest: unexpected status code: 404"  an answer other than 200
//   "failed to fetch update manifest: failed to parse manifest: …"  not a release list
// A development build (version "dev") checks nothing and fails nothing.
//
// Threads: every method from any thread; checks may overlap (they share only
// the read-only options). Events go to the handler on the checking thread,
// never under a lock. Stop does not end a check that is running, nor the first
// delayed check; the destructor does both (it cancels their requests) and
// joins the background tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "core/timer.h"
#include "updater/update_info.h"

namespace orlank::updater {

inline constexpr core::Duration kFirstCheckDelay = std::chrono::seconds(5);
inline constexpr core::Duration kCheckInterval = std::chrono::hours(4);
// Whole-request limit of one manifest fetch.
inline constexpr core::Duration kRequestTimeout = std::chrono::seconds(30);

inline constexpr char kManifestPath[] = "/agent-updates.json";
// Where the update site keeps what updates an agent of this platform: the
// Windows installer, or for a Linux agent the Debian package (a Linux agent is
// never offered the Windows installer).
#ifdef _WIN32
inline constexpr char kInstallerPath[] = "/windows/file-migration-agent-installer.exe";
#else
inline constexpr char kInstallerPath[] = "/linux/orlank-file-migration-agent_amd64.deb";
#endif

// GETs url and returns the body of a 200 answer. Any other status fails with
// StatusError(code) (or any error carrying UnexpectedStatus); a transport
// failure with its own error. It must honour ctx (cancellation and the
// request's deadline, which carries the 30-second limit).
using FetchFunc = std::function<core::Result<std::string>(const core::ContextPtr&, const std::string& url)>;
// Hands one event (name, single payload) to the window.
using EventHandler = std::function<void(const std::string& name, const core::Json& payload)>;

// Typed detail of an answer other than 200.
struct UnexpectedStatus {
  int code = 0;
};
// "unexpected status code: <code>" carrying UnexpectedStatus.
core::Error StatusError(int code);

// The update site's base URL without a trailing "/": ORLANK_UPDATE_BASE_URL
// from the environment when non-empty, else the build's setting.
std::string UpdateBaseURL();
// UpdateBaseURL() + kInstallerPath, or "" when that is not an http(s) URL.
// What App answers for the installer's address.
std::string DefaultDownloadURL();
// True for an absolute http or https URL with a host.
bool IsWebURL(std::string_view url);
// False for the address of another platform's installer: on Linux one whose
// path ends in ".exe" or ".msi" (any letter case). The update manifest is
// shared by every platform, and its "downloadUrl" names the Windows installer.
bool FitsThisPlatform(std::string_view url);
// The version with a leading "v" ("1.5.4" -> "v1.5.4"; "v1.5.4" unchanged).
std::string NormalizeVersion(std::string_view version);

class Service {
 public:
  struct Options {
    // Every field has an initializer, so designated initializers may skip any.
    std::string version{};  // empty: product::kVersion
    std::string baseURL{};  // empty: UpdateBaseURL()
    FetchFunc fetch{};      // required; App wires the HTTP client in
    EventHandler onEvent{};
    core::Duration firstCheckDelay = kFirstCheckDelay;
    core::Duration checkInterval = kCheckInterval;
    core::Duration requestTimeout = kRequestTimeout;
  };

  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the schedule on ctx (the UI context). Only the first Start of a
  // service that was not stopped does anything.
  void Start(const core::ContextPtr& ctx);
  // Ends the periodic checks; any number of times, from any thread.
  void Stop();

  // One check now on the caller's thread: the newer release, or nullopt when
  // there is none (or this is a development build).
  core::Result<std::optional<UpdateInfo>> CheckForUpdates(const core::ContextPtr& ctx);

  // The default installer URL of this service's base, or "" (see above).
  std::string GetDownloadURL() const;
  std::string ManifestURL() const;

 private:
  core::Result<std::vector<UpdateInfo>> fetchUpdateManifest(const core::ContextPtr& ctx);
  void EmitEvent(const std::string& name, const core::Json& payload) const;
  void runTicks(const core::ContextPtr& ctx, const std::shared_ptr<core::Ticker>& ticker);

  const Options opts_;

  core::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;                   // the once-only guard of Stop
  std::shared_ptr<core::Ticker> ticker_ GUARDED_BY(mu_);
  core::CancelFunc cancelRun_ GUARDED_BY(mu_);             // ends the scheduled checks' contexts

  // Last member: joined first on destruction, while everything the tasks use exists.
  core::TaskGroup tasks_;
};

}  // namespace orlank::updater
