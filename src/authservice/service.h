// Service: the agent's account and agent hub, one per process.
//
// It owns the service HTTP client, the account side of the shared settings
// (agent ID, source kind), the signed-in user and tenant, the registered
// agent's runtime view (source kind, cabinet folder, folder depth), the
// instruction poller and the supervisor, and later the prepared-manifest
// cache and the running work runner. It is the object bound as "Service" on
// the UI bridge: BindOperations binds every exported operation under its own
// name, and every operation that takes a context also as its "NoCtx" twin
// (the page calls only the twins, with a background context).
//
// The operations live in units by concern:
//   service.cpp              New, SetWindowContext and its listeners, the
//                            logger, the bridge bindings, the poll controls
//   service_session.cpp      Logout
//   service_pkce.cpp         browser sign-in (StartPKCELogin, HandlePKCEAuthResponse)
//   service_user.cpp         current user and tenant
//   service_agent.cpp        registration, verification, invalidation, unregistration
//   service_instruction.cpp  instruction fetch, cache, poll replies, status updates
//   service_orchestrator.cpp the work runner: StartOrchestrator, StopOrchestrator
//                            and the end-of-run watcher
//   service_upload.cpp       presigned upload URLs and the tenant's agent list
//   service_log_upload.cpp   the log upload and its periodic task
//
// Threads: every operation may be called from any thread: bound calls each on
// a task of their own, event listeners each on a task of their own, the
// poller's timer task, the supervisor's loop. Locks, each guarding only what
// its comment says:
//   mu_      (reader-writer) currentUser_, activeTenantID_, agentInvalidated_,
//            intermediaryDepth_, source_, componentLocation_, pkce_, and the
//            order of the account service's changes to the settings store.
//   instrMu_ the instruction fields (fetch sharing, cache, last announced).
//   regMu_   the registration sharing fields.
//   orchMu_  the work-runner fields (orchestrator_, orchStarting_, closing_).
//   logTickerMu_ the periodic log upload's handle.
// Lock order: mu_ before the supervisor's and the poller's own locks (and the
// settings store's); instrMu_ is never taken while mu_ is held; regMu_,
// instrMu_, orchMu_ and logTickerMu_ are leaves. No lock is held across a request, except
// mu_ during RegisterAgent's storing of the answer, its instruction request
// and the starting of supervisor and poller (every getter waits meanwhile).
// Events are emitted without a lock held, except inside RegisterAgent as just
// said; the window shell delivers them to listeners on tasks of their own, so
// no emission calls back into the service synchronously.
//
// Errors: texts are short and lower case. ErrAgentInvalidated and
// ErrNoWorkload are recognised by the page anywhere in an error's text and by
// Go code with Is(). Tokens, codes, verifiers and secrets never reach a log
// line or an error text; debug lines (ORLANK_AUTH_DEBUG=1) go to the plain
// logger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/orchestrator.h"
#include "bridge/account_service.h"
#include "authclient/client.h"
#include "authclient/records.h"
#include "authservice/poll_result.h"
#include "authservice/poller.h"
#include "authservice/supervisor.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "core/task_runner.h"
#include "core/timeutil.h"
#include "logging/logger.h"
#include "bridge/registry.h"
#include "bridge/runtime.h"
#include "shellutil/emit.h"
#include "authservice/manifest_cache.h"

namespace orlank::logging {
class Manager;
}

namespace orlank::authservice {

// The registration was lost and not yet renewed; the caller must register again.
inline const core::Sentinel ErrAgentInvalidated{"AGENT_INVALIDATED"};
// The service answered the registration with 409: no migration workload yet.
inline const core::Sentinel ErrNoWorkload{"NO_WORKLOAD"};
inline const core::Sentinel kErrServiceNotInitialized{"auth service not initialized"};
inline const core::Sentinel kErrNoCachedUser{"no cached user"};
// The sign-in check could not reach the service (or its answer proved
// nothing): the session is neither confirmed nor lost. The page recognises
// this text at the start of the error and keeps the user signed in.
inline const core::Sentinel ErrServiceUnreachable{"SERVICE_UNREACHABLE"};
inline const core::Sentinel kErrInvalidState{"invalid state"};

inline constexpr const char* kAuthorizePath = "/wg/authorize";
inline constexpr const char* kCodeChallengeMethod = "s256";
// Random bytes of the sign-in state and of the code verifier.
inline constexpr size_t kStateBytes = 16;
inline constexpr size_t kVerifierBytes = 32;

// Time limits of sign-out and of the unregistration that follows "auth:logout".
inline constexpr core::Duration kLogoutLogUploadTimeout = std::chrono::seconds(20);
inline constexpr core::Duration kLogoutUnregisterTimeout = std::chrono::seconds(10);
// How long a fetched instruction serves later callers without a request.
inline constexpr core::Duration kInstructionCacheTTL = std::chrono::seconds(1);
// The log upload when a run ends, and the periodic one while it lasts.
inline constexpr core::Duration kFinalLogUploadTimeout = std::chrono::seconds(30);
// Once the application is closing, a run's final log upload gets this long:
// the user who closed the window waits for it.
inline constexpr core::Duration kQuitLogUploadTimeout = std::chrono::seconds(2);
inline constexpr core::Duration kLogUploadInterval = std::chrono::minutes(3);
// The limit of one log upload's two requests (presign and PUT) together, and
// of each upload the periodic task makes.
inline constexpr core::Duration kLogUploadRequestTimeout = std::chrono::seconds(30);

// The pending browser sign-in; both empty when none is pending.
struct pkceState {
  std::string state;     // 32 lowercase hex digits
  std::string verifier;  // 64 lowercase hex digits; never logged
};

// What a caller waiting for a shared registration request receives: the
// client's reply, judged by each receiver.
using regResult = authclient::Reply<authclient::RegisterAgentResponse>;

// What a caller waiting for a shared instruction fetch receives: the fetched
// instruction, or why there is none.
using instrResult = core::Result<authclient::AgentInstructionResponse>;

// Each waiter channel has room for its one result and is closed after it.
using regWaiter = std::shared_ptr<core::Channel<regResult>>;
using instrWaiter = std::shared_ptr<core::Channel<instrResult>>;

class Service : public bridge::AccountService, public std::enable_shared_from_this<Service> {
 public:
  struct Options {
    // The service HTTP client; null makes one with authclient::Client::NewFromEnv.
    std::shared_ptr<authclient::Client> client;
    // The settings record shared with the App; null: a store of the service's own.
    std::shared_ptr<config::Store> store;
    // Loads the settings into the store at creation.
    std::function<core::Result<config::AppConfig>()> loadConfig = config::LoadConfig;
    // The window shell's emission; every event goes through safeEmit.
    shellutil::Emitter emit = shellutil::ShellEmitter();
    core::Duration pollInterval = kInstructionPollInterval;
    core::Duration logoutLogUploadTimeout = kLogoutLogUploadTimeout;
    core::Duration logoutUnregisterTimeout = kLogoutUnregisterTimeout;
    core::Duration instructionCacheTTL = kInstructionCacheTTL;
    core::Duration finalLogUploadTimeout = kFinalLogUploadTimeout;
    core::Duration quitLogUploadTimeout = kQuitLogUploadTimeout;
    core::Duration logUploadInterval = kLogUploadInterval;
    core::Duration logUploadRequestTimeout = kLogUploadRequestTimeout;
    // Waits and back-offs of the work runner (tests shrink them).
    agent::Orchestrator::Options orchestrator;
    // The computer's host name; null reads it from the system.
    std::function<core::Result<std::string>()> hostname;
    // Fills the span with cryptographic random bytes; null uses the system's source.
    std::function<core::Status(std::span<unsigned char>)> randomBytes;
  };

  // Makes the service: the client (which already refreshes the access token
  // when a refresh token is stored), the settings, the poller and the
  // supervisor. Fails only when the client cannot be made.
  static core::Result<std::shared_ptr<Service>> New(Options opts);
  static core::Result<std::shared_ptr<Service>> New() { return New(Options{}); }

  // Stops the poller and the supervisor, drops the listeners and joins the
  // service's own tasks. Emits nothing.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- hook-up (service.cpp) ---------------------------------------------

  // Start-up: records the window context (written once), starts the
  // supervisor, listens for "auth:current_user_saved", "auth:logout",
  // "network:lost" and "network:restored", and checks the sign-in (one
  // request); when signed in, starts the poller. The four listeners share one
  // sequence: they start, stop, pause and resume the one poller, so they are
  // handled one at a time in emission order ("network:lost" then
  // "network:restored" always ends with the poller running).
  void SetWindowContext(const bridge::AppContext& ctx) override;
  // Gives the supervisor the stored-source-folder function and lets a parked
  // instruction proceed.
  void SetSourcePathProvider(std::function<std::string()> provider) override;
  void BindOperations(bridge::Registry& registry) override;

  // The poller's schedule again ("gi:scheduled"), and one poll now.
  void RefreshInstructionPollStatus();
  void TriggerInstructionFetch();

  // ---- session and user (service_session.cpp, service_user.cpp) ----------

  // Whether the service accepts the access token (refreshing it once on
  // 401); caches the user when signed in and none is cached. False only when
  // signed out (no tokens, or the service refused the refresh token). When
  // the service cannot be reached, or answers something that proves neither,
  // fails with "SERVICE_UNREACHABLE: <cause>".
  core::Result<bool> CheckLoginStatus(const core::ContextPtr& ctx);
  // GET "/wg/users/0": the user object (null when the body was empty).
  core::Result<core::Json> GetCurrentUser(const core::ContextPtr& ctx);
  // The same, cached with its tenant ID. A non-2xx answer is a failure.
  core::Result<core::Json> GetAndCacheCurrentUser(const core::ContextPtr& ctx);
  // The cached user; "no cached user" without one. No request.
  core::Result<core::Json> GetCachedCurrentUser(const core::ContextPtr& ctx);
  // The cached tenant ID, else that of a freshly loaded user (may be "").
  core::Result<std::string> GetActiveTenantID(const core::ContextPtr& ctx);
  // users.tenant_id, else users.entity_id, as text (numbers accepted); "" otherwise.
  static std::string extractTenantID(const core::Json& user);
  // Sign-out: log upload, unregistration, DELETE "/wg/token", tokens and the
  // cached user dropped, "auth:logout". Only a transport failure of the
  // DELETE is returned; the local sign-out always happens.
  core::Status Logout(const core::ContextPtr& ctx);

  // ---- browser sign-in (service_pkce.cpp) ---------------------------------

  // Makes a fresh state and verifier (replacing a pending pair) and returns
  // the login URL for the system browser. Sends nothing.
  core::Result<std::string> StartPKCELogin(const core::ContextPtr& ctx);
  // Ends the sign-in for a deep link: "invalid state" unless the state equals
  // the pending one; otherwise exchanges the code, loads the user and emits
  // "auth:current_user_saved". The pending pair is cleared after any exchange.
  core::Status HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                      const std::string& state) override;

  // ---- agent registration (service_agent.cpp) -----------------------------

  // Registers (shared with concurrent callers), stores the agent, announces
  // the instruction and starts supervisor and poller. 409: "agent:no_workload"
  // and ErrNoWorkload.
  core::Result<authclient::RegisterAgentResponse> RegisterAgent(const core::ContextPtr& ctx);
  // Verifies a remembered agent (re-registering when the service answers 404
  // or 410) or registers a new one. ErrAgentInvalidated at once, without a
  // request, while the registration is invalidated.
  core::Result<authclient::RegisterAgentResponse> EnsureRegistered(const core::ContextPtr& ctx);
  // DELETE of this agent; the local agent state is cleared whatever the answer.
  core::Status UnregisterAgent(const core::ContextPtr& ctx) override;
  // DELETE of any agent of the tenant; clears the local state only when it is this one.
  core::Status UnregisterAgentByID(const core::ContextPtr& ctx, const std::string& agentID);
  // handleAgentInvalidation with the reason ("frontend" when empty).
  void ForceAgentInvalidation(const core::ContextPtr& ctx, const std::string& reason);
  std::string GetCurrentAgentID();
  int GetIntermediaryDepth() override;
  std::string GetSource();
  std::optional<std::string> GetComponentLocation();
  // The stored agent with the action "wait"; none without one. No request.
  std::optional<authclient::RegisterAgentResponse> GetCurrentAgent(const core::ContextPtr& ctx);

  // Forgets the registration (at most once until the next registration):
  // clears the stored agent, fails waiting instruction fetches with
  // ErrAgentInvalidated, stops the work runner, the poller and the supervisor
  // and emits "agent:session_invalidated". True when this call did it.
  // Reasons: "poll", "get_instruction", "update_status", "presign", or the page's.
  bool handleAgentInvalidation(const std::string& reason);

  // ---- instruction (service_instruction.cpp) ------------------------------

  // The current instruction: shared among concurrent callers, cached for
  // instructionCacheTTL, announced to the window by the fetching caller.
  core::Result<authclient::AgentInstructionResponse> GetAgentInstruction(const core::ContextPtr& ctx);
  // One poll result, handed on by the supervisor's loop.
  void handlePolledInstruction(const PollResult& r);
  // Sends the current state to the window again (after a sign-in, on the page's request).
  void EmitCurrentAgentState(const core::ContextPtr& ctx);
  // PATCH of a status; the answer's instruction, or none for a 204.
  core::Result<std::optional<authclient::AgentInstructionResponse>> UpdateAgentStatus(
      const core::ContextPtr& ctx, const authclient::PatchAgentRequest& req);
  void InvalidateInstructionCache(const core::ContextPtr& ctx);

  // ---- work runner (service_orchestrator.cpp) ------------------------------

  // Starts a run for the source folder unless one runs or is being started
  // (then no error, nothing started). Checks, in order: the registration
  // (EnsureRegistered's error), "agent not registered", the tenant lookup's
  // error or "no active tenant id"; installs the log file ("orchestrator
  // starting"); the folder to test (the cabinet folder for "filecabinetcs"
  // when the service named one, else sourcePath) must be a folder, else
  // "agent:source_disconnected" with it and "source path unreachable: <p>";
  // the runner's own refusal; "auth service shutting down" when the service
  // is being destroyed (then the run just started is cut off). Then the
  // periodic log upload and the end watcher.
  // The run then fetches its first instruction (a start from the page).
  core::Status StartOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath);
  // The supervisor's start: the same, except that the poll's 2xx answer for
  // first.agentID stands for the registration check (no request; the checked
  // registration's events, state and poller re-arm as EnsureRegistered gives
  // them, from first's instruction) and the run starts with first's
  // instruction instead of fetching one. Refused with ErrAgentInvalidated,
  // "agent not registered", or "instruction was polled for agent <a>, not the
  // registered agent <b>" when the agent was registered anew since the poll.
  core::Status StartPolledOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath,
                                       const PolledInstruction& first);
  // Stops the periodic log upload and cancels the running runner without
  // waiting; its end watcher still uploads the log and clears the supervisor's key.
  core::Status StopOrchestrator(const core::ContextPtr& ctx) override;
  // The runner started last, until its run has ended (tests).
  std::shared_ptr<agent::Orchestrator> CurrentOrchestrator();

  // ---- upload URLs and agents (service_upload.cpp) --------------------------

  // A presigned URL of the upload type for this agent. Errors: "auth service
  // not initialized"; EnsureRegistered's error; "agent not registered"; 401
  // or 404 from the service: agent invalidation ("presign") and
  // ErrAgentInvalidated; the request's error; "presign response missing url";
  // "presign failed: status=<n>". Success emits "agent:presign:success".
  core::Result<std::string> GetUploadURL(const core::ContextPtr& ctx, const std::string& uploadType);
  // The same, with the file name the object gets ("dms" uploads).
  core::Result<std::string> GetUploadURLWithFilename(const core::ContextPtr& ctx, const std::string& uploadType,
                                                     const std::string& fileName);
  // The tenant's agents; a 404 is an empty list. "agents list failed: <status text>".
  core::Result<std::vector<core::Json>> ListAgents(const core::ContextPtr& ctx);

  // ---- log upload (service_log_upload.cpp) ---------------------------------

  // Uploads a snapshot of the live log: installs the log manager for the
  // tenant and agent when needed, copies the live file to a temporary
  // snapshot, asks the service for a presigned URL of type "log" (straight
  // through the client: no registration check, no invalidation, no
  // "agent:presign:success") and PUTs the snapshot as text/plain. The two
  // requests share one limit of logUploadRequestTimeout within ctx's. Returns
  // the snapshot's path; the file itself is deleted before the call returns,
  // whatever the outcome. The live log is neither truncated nor rotated here.
  // Errors, in the order they are checked:
  //   "upload: auth service not initialized", "upload: agent id not set",
  //   the tenant lookup's error, "upload: tenant id not set",
  //   "upload: init logger: …", "upload: snapshot logs: …",
  //   "upload: log file is empty, nothing to upload" (nothing sent),
  //   "presign: …" (the request failed), "presign: empty url for log upload"
  //   (no URL in the answer, which is what a non-2xx answer gives),
  //   "upload: …" (the PUT's error, also logged as WARN "log upload failed").
  // The presigned URL's query never reaches an error or a log line.
  core::Result<std::string> UploadLogs(const core::ContextPtr& ctx) override;
  // Starts the periodic upload: one UploadLogs (own 30 s limit) per interval,
  // the first one interval after the start; a failure is logged (WARN
  // "periodic log upload failed") and the task goes on. Does nothing when a
  // task already runs, so there is at most one.
  core::Status StartLogUploadTicker(core::Duration interval);
  // Signals the periodic task to stop and waits until it has (a running
  // upload may take up to its limit). Two stops at the same moment: one
  // stops the task, the other finds nothing to stop. No task: nothing.
  void StopLogUploadTicker();
  // The application's shutdown: from here on the service is closing. A log
  // upload of the periodic task or of a run's end still in flight is cut off
  // (the shutdown's own upload follows at once), a run's final upload gets
  // quitLogUploadTimeout instead of finalLogUploadTimeout, and the periodic
  // task is stopped as by StopLogUploadTicker.
  void StopPeriodicLogUpload() override;
  // Whether the periodic task runs (tests).
  bool LogUploadTickerRunning();

  // ---- logging (service.cpp) ----------------------------------------------

  // Installs the log manager for the tenant and agent (once per process),
  // writes the system line, checks the rotation threshold and makes the
  // manager's logger the service's.
  core::Result<std::shared_ptr<logging::Manager>> ensureLogger(const std::string& tenantID,
                                                              const std::string& agentID);
  // The service's structured logger.
  logging::Logger log() const;

  // ---- prepared manifest (service_manifest.cpp) ---------------------------

  // The scan of the chosen source folder, kept for the "manifest"
  // instruction; see ManifestPreparer for the events and errors.
  core::Result<fileops::FolderStats> PrepareManifest(const core::ContextPtr& ctx,
                                                     const std::string& sourcePath);
  core::Result<fileops::FolderStats> RescanManifestFolders(const core::ContextPtr& ctx,
                                                           const std::string& sourcePath,
                                                           const std::vector<std::string>& folderNames);
  core::Result<fileops::FolderStats> GetCachedManifestStats(const std::string& sourcePath) const;
  bool HasCachedManifest() const;
  void ClearManifestCache();
  core::Result<std::string> SaveManifestJSON();
  // The work runner's manifest provider.
  std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                         const std::string& tenantID) const;

  // For tests and the instruction units: the parts the service owns.
  const std::shared_ptr<authclient::Client>& client() const { return client_; }
  InstructionPoller* poller() const { return poller_.get(); }
  Supervisor* supervisor() const { return supervisor_.get(); }

 private:
  explicit Service(Options opts);

  // The application context of events; null before SetWindowContext.
  core::ContextPtr windowCtx() const;
  bridge::AppContext windowApp() const;
  // windowCtx(), else `fallback`.
  core::ContextPtr eventCtx(const core::ContextPtr& fallback) const;
  void emit(const core::ContextPtr& ctx, const std::string& name) const;
  void emit(const core::ContextPtr& ctx, const std::string& name, core::Json arg) const;

  // Starts the supervisor and the poller on ctx (supervisor first).
  void startInstructionWork(const core::ContextPtr& ctx);
  void stopInstructionWork();
  void onCurrentUserSaved();
  void onLogout();
  void onNetworkLost();
  void onNetworkRestored();

  // Browser sign-in.
  core::Result<std::string> generateRandomHex(size_t n) const;
  std::string hostnameSafe() const;
  core::Status exchangeAuthCodeAndCache(const core::ContextPtr& ctx, const std::string& code,
                                        const std::string& verifier);

  // Registration. The outcome keeps record, response and error apart, as
  // the callers look at each.
  regResult registerAgentSingleflight(const core::ContextPtr& ctx);
  regResult registerAgentInternal(const core::ContextPtr& ctx);
  // Stores a registration answer (mu_ held for writing): agent ID and
  // source in the settings, the runtime view, agentInvalidated_ cleared.
  void storeRegistrationLocked(const authclient::RegisterAgentResponse& r) REQUIRES(mu_);
  // The settings' agent state cleared and saved (mu_ held for writing);
  // debugFormat names the failure line.
  void clearAgentStateLocked(const char* what) REQUIRES(mu_);
  // A verified registration: the runtime view taken from the agent's
  // instruction; with a window context and an action, "agent:instruction",
  // "gi:payload" and supervisor and poller (re)started.
  authclient::RegisterAgentResponse acceptVerification(const std::string& agentID,
                                                       const authclient::AgentInstructionResponse& in);
  // StartPolledOrchestrator's registration check (see there).
  core::Status acceptPolledRegistration(const PolledInstruction& polled);
  // Announces the instruction for a freshly registered agent: "gi:payload"
  // with the fetched instruction, or with the registration when the fetch
  // fails or gives nothing.
  void emitRegisteredPayload(const core::ContextPtr& ctx, const core::ContextPtr& win,
                             const authclient::RegisterAgentResponse& r);

  void bindManifestOperations(bridge::Registry& r);
  void bindWorkOperations(bridge::Registry& r);

  // The common part of the two presign requests; request performs it for the agent ID.
  using presignRequest = std::function<authclient::Reply<authclient::PresignURLResponse>(const std::string&)>;
  core::Result<std::string> getPresignedURL(const core::ContextPtr& ctx, const std::string& uploadType,
                                            const presignRequest& request);
  // Waits for the run's end, uploads the log, stops the periodic upload,
  // forgets the runner and clears the supervisor's last key. When a newer
  // run has been started meanwhile, the periodic upload and the key are that
  // run's: both are left to its own watcher.
  void watchOrchestratorEnd(const std::shared_ptr<agent::Orchestrator>& o);
  // Both starts; first null: the page's road.
  core::Status startOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath,
                                 const PolledInstruction* first);
  // The periodic upload on behalf of a run: StartLogUploadTicker that, when
  // a task already runs, hands that task to the run. stopLogUploadTickerOf
  // stops the task only while it serves that run.
  core::Status startLogUploadTicker(core::Duration interval, const agent::Orchestrator* owner);
  void stopLogUploadTickerOf(const agent::Orchestrator* owner);

  // The sign-out's log upload (service_log_upload.cpp) and the invalidation's
  // stop of the work runner (service_orchestrator.cpp).
  core::Status uploadLogsForLogout(const core::ContextPtr& ctx);
  void stopOrchestratorForInvalidation();

  const Options opts_;
  const std::shared_ptr<authclient::Client> client_;
  const std::shared_ptr<config::Store> store_;

  mutable core::SharedMutex mu_;
  std::optional<core::Json> currentUser_ GUARDED_BY(mu_);
  std::string activeTenantID_ GUARDED_BY(mu_);
  bool agentInvalidated_ GUARDED_BY(mu_) = false;
  int64_t intermediaryDepth_ GUARDED_BY(mu_) = 0;
  std::string source_ GUARDED_BY(mu_);
  std::optional<std::string> componentLocation_ GUARDED_BY(mu_);
  pkceState pkce_ GUARDED_BY(mu_);

  // Written once by SetWindowContext; the lock keeps early readers honest.
  mutable core::Mutex ctxMu_;
  bridge::AppContext window_ GUARDED_BY(ctxMu_);
  std::vector<uint64_t> listenerIDs_ GUARDED_BY(ctxMu_);
  // The sequence the window shell delivers the service's events on.
  const std::shared_ptr<core::SequencedTaskRunner> events_ =
      std::make_shared<core::SequencedTaskRunner>("service events");

  // Instruction fetch sharing and cache (service_instruction.cpp).
  core::Mutex instrMu_;
  bool instrInFlight_ GUARDED_BY(instrMu_) = false;
  std::vector<instrWaiter> instrWaiters_ GUARDED_BY(instrMu_);
  std::optional<authclient::AgentInstructionResponse> lastInstruction_ GUARDED_BY(instrMu_);
  core::TimePoint lastInstrAt_ GUARDED_BY(instrMu_) {};
  // The last polled instruction announced with "agent:instruction".
  std::optional<authclient::AgentInstructionResponse> lastEmitted_ GUARDED_BY(instrMu_);

  // Registration sharing.
  core::Mutex regMu_;
  bool regInFlight_ GUARDED_BY(regMu_) = false;
  std::vector<regWaiter> regWaiters_ GUARDED_BY(regMu_);

  // The work runner.
  core::Mutex orchMu_;
  std::shared_ptr<agent::Orchestrator> orchestrator_ GUARDED_BY(orchMu_);
  bool orchStarting_ GUARDED_BY(orchMu_) = false;
  bool closing_ GUARDED_BY(orchMu_) = false;                                  // set by the destructor
  // One end watcher per started runner; joined by the destructor after the
  // runner was cancelled (the watcher holds the runner until its run ended).
  core::TaskGroup orchTasks_;

  // The periodic log upload: the stop signal and the task (joining it is
  // waiting for the done signal).
  struct logTicker {
    core::CancelFunc stop;
    core::TaskGroup task;
    // The run it serves (null: started through StartLogUploadTicker); only
    // compared, never dereferenced. Guarded by logTickerMu_.
    const agent::Orchestrator* owner = nullptr;
  };
  core::Mutex logTickerMu_;
  std::shared_ptr<logTicker> logTicker_ GUARDED_BY(logTickerMu_);
  // Parent of the background log uploads (periodic, end of a run); the
  // shutdown cancels it. After that, such uploads get quitLogUploadTimeout.
  const std::pair<core::ContextPtr, core::CancelFunc> backgroundUploads_ = core::WithCancel(core::Background());
  std::atomic<bool> quitting_{false};
  // A background upload's context: within normal of backgroundUploads_, or
  // within quitLogUploadTimeout once the service is closing.
  std::pair<core::ContextPtr, core::CancelFunc> backgroundUploadCtx(core::Duration normal) const;

  // Replaced by ensureLogger while other tasks read it.
  mutable core::Mutex loggerMu_;
  logging::Logger logger_ GUARDED_BY(loggerMu_);

  // The service's own background tasks (the state re-send after a sign-in).
  core::TaskGroup tasks_;

  // The one prepared-manifest cache of the process, with its operations.
  std::unique_ptr<ManifestPreparer> manifests_;

  // Destroyed before everything above, poller first: its timer hands results
  // to the supervisor, whose loop calls back into the service.
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<InstructionPoller> poller_;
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
core::Result<std::shared_ptr<bridge::AccountService>> NewAccountService(
    std::shared_ptr<config::Store> store);

}  // namespace orlank::authservice
