// Service: the agent's account and agent hub, one per process, composed of
// units of one concern and one lock each:
//   Window          the application context, listeners, every emission
//   Session         sign-in, tokens, the user and tenant
//   Registration    register, verify, invalidate, unregister, the agent's view
//   LogUploads      the log file, its uploads and the periodic upload
//   UploadURLs      presigned upload URLs, the tenant's agent list
//   InstructionFeed fetch, cache, poller and supervisor, poll replies, status
//   ManifestPreparer the prepared-manifest cache
//   RunControl      start and stop of the work runner, the end watcher
// Service owns them, wires each unit's hooks to the others, listens for the
// shell's events, binds the page's "Service" operations (bindings.cpp) and
// states the shutdown order (Stop). Callers reach a unit through its accessor.
//
// Threads: every operation may be called from any thread. Service has no
// lock of its own beyond what Window keeps; the units' locks are leaves, and
// none is held across a request, an emission or a call into another unit.
// The four shell events it listens for are handled one at a time, in
// emission order, on one sequence.
//
// Errors: those of the units (see their headers); Logout returns only a
// transport failure of the sign-out's DELETE. Tokens, codes, verifiers and
// secrets never reach a log line or an error text; debug lines
// (ORLANK_AUTH_DEBUG=1) go to the plain logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hub/instruction_feed.h"
#include "hub/log_upload.h"
#include "hub/manifest_cache.h"
#include "hub/options.h"
#include "hub/registration.h"
#include "hub/run_control.h"
#include "hub/session.h"
#include "hub/upload_urls.h"
#include "hub/window.h"
#include "bridge/account_service.h"
#include "bridge/registry.h"
#include "bridge/runtime.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/task_runner.h"

namespace orlank::hub {

class Service : public bridge::AccountService, public std::enable_shared_from_this<Service> {
 public:
  using Options = ServiceOptions;

  // Makes the service: the client (which already refreshes the access token
  // when a refresh token is stored), the settings and the units. Fails only
  // when the client cannot be made.
  static core::Result<std::shared_ptr<Service>> New(Options opts);
  static core::Result<std::shared_ptr<Service>> New() { return New(Options{}); }

  // Stop, then the units go in reverse order of their making.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service's own shutdown, in this order: the periodic log upload, the
  // listeners, the service's tasks, the work runner (no new run, the running
  // one cancelled, its end watcher joined), a periodic upload a start left
  // meanwhile, then poller and supervisor (without "gi:stopped"). Emits
  // nothing; a second call does nothing.
  void Stop();

  // Start-up: records the window context, starts the supervisor, listens for
  // "auth:current_user_saved", "auth:logout", "network:lost" and
  // "network:restored", and checks the sign-in (one request); when signed in
  // or the service is unreachable, starts the poller.
  void SetWindowContext(const bridge::AppContext& ctx) override;
  void SetSourcePathProvider(std::function<std::string()> provider) override;
  // Binds every operation the page calls on "Service" (bindings.cpp).
  void BindOperations(bridge::Registry& registry) override;

  // Sign-out: log upload, unregistration, then the session's end (DELETE
  // "/wg/token", tokens and user dropped, "auth:logout").
  core::Status Logout(const core::ContextPtr& ctx);

  // What the App asks of the account service, each answered by its unit.
  core::Status HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                      const std::string& state) override;
  void StopPeriodicLogUpload() override;
  core::Result<std::string> UploadLogs(const core::ContextPtr& ctx) override;
  core::Status StopOrchestrator(const core::ContextPtr& ctx) override;
  core::Status UnregisterAgent(const core::ContextPtr& ctx) override;
  int GetIntermediaryDepth() override;

  // The units, for the page's bindings and for tests.
  hub::Session& Session() { return *session_; }
  hub::Registration& Registration() { return *registration_; }
  InstructionFeed& Feed() { return *feed_; }
  RunControl& Runs() { return *runs_; }
  LogUploads& Logs() { return *logs_; }
  hub::UploadURLs& UploadURLs() { return *uploadURLs_; }
  ManifestPreparer& Manifests() { return *manifests_; }
  const std::shared_ptr<serviceapi::Client>& Client() const { return opts_.client; }

 private:
  explicit Service(Options opts);

  // What the units' hooks do across units.
  void startWork(const core::ContextPtr& ctx);
  void registrationLost();
  // The shell's events.
  void onCurrentUserSaved();
  void onLogout();
  void onNetworkLost();
  void onNetworkRestored();

  const Options opts_;

  // Made in this order and destroyed in reverse; each holds plain pointers
  // to those made before it (and hooks into later ones through Service).
  // The feed goes first: its supervisor's loop, which ends with it, may
  // still start a run (refused once RunControl is closed) or lose the
  // registration.
  Window window_;
  std::unique_ptr<hub::Session> session_;
  std::unique_ptr<hub::Registration> registration_;
  std::unique_ptr<LogUploads> logs_;
  std::unique_ptr<hub::UploadURLs> uploadURLs_;
  std::unique_ptr<ManifestPreparer> manifests_;
  std::unique_ptr<RunControl> runs_;
  std::unique_ptr<InstructionFeed> feed_;

  // The sequence the window shell delivers the service's events on.
  const std::shared_ptr<core::SequencedTaskRunner> events_ =
      std::make_shared<core::SequencedTaskRunner>("service events");
  // The service's own background tasks (the state re-send after a sign-in).
  core::TaskGroup tasks_;
  std::atomic<bool> stopped_{false};
};

// Rehearsals and browser tests only: the size of a zip part in bytes, from
// kMinPartBudget to the normal 1 GiB, so a small folder makes several parts.
// Only the process environment sets it; nothing the page calls can.
inline constexpr const char* kPartBudgetEnv = "ORLANK_TEST_PART_BYTES";
inline constexpr int64_t kMinPartBudget = int64_t{64} << 10;
// The part size the environment asks for, if it names a valid one (an
// invalid value is logged and ignored).
std::optional<int64_t> PartBudgetFromEnv();

// The process entry's factory: New() as the App's account service, sharing
// the App's settings store; the part size may come from PartBudgetFromEnv.
// workDir, when not empty, is where part and manifest files are written
// (platform::AgentWorkDir) instead of the system's temporary folder.
core::Result<std::shared_ptr<bridge::AccountService>> NewAccountService(
    std::shared_ptr<config::Store> store, const std::string& workDir = "");

}  // namespace orlank::hub
