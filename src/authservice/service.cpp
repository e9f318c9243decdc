/*
 * Puts the service together, hooks it to the window's events and binds its operations for the
 * page. The constructor links the parts by callbacks: the poller hands a PollResult to the
 * supervisor, which calls back into the service to handle it and to start a run. SetWindowContext
 * then supplies the context the event handlers work on and starts polling unless the user is
 * signed out. From there sign-in, sign-out and network events start, stop, pause and resume the
 * polling. The destructor joins the service's tasks before it drops the parts they use.
 */
#include "authservice/service.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "authservice/emit.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "logging/manager.h"
#include "product/product.h"

namespace orlank::authservice {

// Fills the gaps in opts before the constructor runs, because opts_, client_ and store_ are const
// members and cannot be set later. Only a client that cannot be made ends the creation; a failed
// settings load is logged and the service starts on defaults.
core::Result<std::shared_ptr<Service>> Service::New(Options opts) {
  if (!opts.client) {
    auto c = authclient::Client::NewFromEnv();
    if (!c) return core::Fail(c.error());
    opts.client = std::move(*c);
  }
  logging::Debugf("AuthService: Initialized with base URL {}", opts.client->BaseURL().String());

  // Stays default-constructed when no loadConfig is given. The branch for a failed load also
  // assigns Preferences an empty map, so the two cases do not give the same record.
  config::AppConfig cfg;
  if (opts.loadConfig) {
    auto loaded = opts.loadConfig();
    if (loaded) {
      cfg = std::move(*loaded);
    } else {
      logging::Printf("AuthService: Warning - failed to load config: {}", loaded.error());
      cfg = config::AppConfig{};
      cfg.Preferences = std::map<std::string, bool>{};
    }
  }
  if (!opts.store) {
    opts.store = std::make_shared<config::Store>(cfg);
  } else {
    // A store passed in keeps its identity, so its other holders see the change, but its content
    // is replaced by cfg. That includes the defaults after a failed load.
    opts.store->Modify([&](config::AppConfig& c) { c = cfg; });
  }

  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr all the same: SetWindowContext calls weak_from_this(), which would give an empty
  // pointer otherwise.
  std::shared_ptr<Service> svc(new Service(std::move(opts)));
  // Reported only. Whether the service still knows this agent is not checked here.
  if (std::string id = svc->store_->Get().AgentID; !id.empty()) {
    logging::Debugf("AuthService: Found persisted agent ID in config: {}", id);
  }
  return svc;
}

// The callbacks capture a plain this, so the poller, supervisor and manifest preparer must not
// outlive the service. No callback may rely on the service being held by a shared_ptr yet, as New
// takes ownership only after this returns.
Service::Service(Options opts)
    : opts_(std::move(opts)), client_(opts_.client), store_(opts_.store), logger_(logging::Default()) {
  InstructionPoller::Options po;
  po.interval = opts_.pollInterval;
  po.emit = opts_.emit;
  poller_ = std::make_unique<InstructionPoller>(std::move(po));

  Supervisor::Options so;
  so.handlePolled = [this](const PollResult& r) { handlePolledInstruction(r); };
  so.getSource = [this] { return GetSource(); };
  // Looks poller_ up at the time of the call instead of storing the pointer, so the supervisor's
  // options do not depend on the order in which the two are built.
  so.poller = [this] { return poller_.get(); };
  so.startFn = [this](const core::ContextPtr& ctx, const std::string& path, const PolledInstruction& first) {
    return StartPolledOrchestrator(ctx, path, first);
  };
  so.emit = opts_.emit;
  so.loggerFn = [this] { return log(); };
  supervisor_ = std::make_unique<Supervisor>(std::move(so));

  ManifestPreparer::Options mo;
  mo.activeTenantID = [this](const core::ContextPtr& ctx) { return GetActiveTenantID(ctx); };
  mo.intermediaryDepth = [this] { return GetIntermediaryDepth(); };
  mo.windowContext = [this] { return windowApp(); };
  mo.emit = opts_.emit;
  manifests_ = std::make_unique<ManifestPreparer>(std::move(mo));
}

Service::~Service() {
  // The periodic upload calls back into the service; it ends first.
  StopLogUploadTicker();
  std::vector<uint64_t> ids;
  std::shared_ptr<bridge::Runtime> runtime;
  {
    // The IDs are taken out under the lock and the listeners removed after it is released, so
    // ctxMu_ is not held during calls into the runtime.
    core::MutexLock lk(ctxMu_);
    ids.swap(listenerIDs_);
    runtime = window_.runtime;
  }
  if (runtime) {
    for (uint64_t id : ids) runtime->EventsOffListener(id);
  }
  // Joins the state re-send begun by onCurrentUserSaved, whose task uses a plain this.
  tasks_.Wait();
  // No new run from here on; the running one is cancelled, and its end
  // watcher (which uses the supervisor) is joined before anything goes away.
  {
    // closing_ and the cancellation share one hold of orchMu_, so a start that takes the lock
    // later sees closing_ set. The lock is released before orchTasks_.Wait(), since an end watcher
    // needs orchMu_ to forget its runner and the join would otherwise never finish.
    core::MutexLock lk(orchMu_);
    closing_ = true;
    if (orchestrator_) orchestrator_->Stop();
  }
  orchTasks_.Wait();
  StopLogUploadTicker();  // one a start may have left meanwhile
  // Destroying the poller and the supervisor disarms the timer and ends the
  // loop without the "gi:stopped" a Stop would send.
  poller_.reset();
  supervisor_.reset();
}

// ---- context and events ------------------------------------------------------

core::ContextPtr Service::windowCtx() const {
  core::MutexLock lk(ctxMu_);
  return window_.ctx;
}

bridge::AppContext Service::windowApp() const {
  core::MutexLock lk(ctxMu_);
  return window_;
}

core::ContextPtr Service::eventCtx(const core::ContextPtr& fallback) const {
  auto w = windowCtx();
  return w ? w : fallback;
}

void Service::emit(const core::ContextPtr& ctx, const std::string& name) const {
  safeEmit(opts_.emit, ctx, name);
}

void Service::emit(const core::ContextPtr& ctx, const std::string& name, core::Json arg) const {
  safeEmit(opts_.emit, ctx, name, std::move(arg));
}

// ---- hook-up -------------------------------------------------------------------

void Service::startInstructionWork(const core::ContextPtr& ctx) {
  // The supervisor goes first because the poller's handler passes results straight to it.
  supervisor_->Start(ctx);
  // The plain pointer in the handler is valid for as long as the poller lives: the destructor
  // resets poller_ before supervisor_.
  Supervisor* sup = supervisor_.get();
  poller_->Start(
      ctx, client_, [this] { return GetCurrentAgentID(); },
      [sup](const PollResult& r) { sup->HandleInstruction(r); });
}

void Service::stopInstructionWork() {
  supervisor_->Stop();
  poller_->Stop();
}

// The order matters. The window is stored first, since the handlers read it through windowCtx().
// The sign-in and sign-out listeners are in place before the sign-in request goes out, so a login
// that completes during it is heard. The network listeners come last, once it is decided whether
// the poller starts.
void Service::SetWindowContext(const bridge::AppContext& app) {
  {
    core::MutexLock lk(ctxMu_);
    window_ = app;
  }
  const core::ContextPtr& ctx = app.ctx;
  supervisor_->Start(ctx);

  // Listeners hold the service weakly: one that runs while the process tears
  // down must not keep using a destroyed service.
  std::weak_ptr<Service> weak = weak_from_this();
  // Registers one member function as a listener and keeps the ID for the destructor to remove.
  // Without a runtime nothing is registered and the rest of the start-up still runs.
  auto on = [&](const char* name, void (Service::*fn)()) {
    if (!app.runtime) return;
    uint64_t id = app.runtime->EventsOnSequence(
        name,
        [weak, fn](const bridge::EventArgs&) {
          // The shared_ptr from lock() keeps the service alive until the handler returns; once the
          // service is gone the event is dropped.
          if (auto s = weak.lock()) ((*s).*fn)();
        },
        events_);
    core::MutexLock lk(ctxMu_);
    listenerIDs_.push_back(id);
  };

  on(kEventCurrentUserSaved, &Service::onCurrentUserSaved);
  on(kEventLogout, &Service::onLogout);
  // Three outcomes: a value of true is signed in, a value of false is signed out, and no value
  // means the check proved neither. Testing only signedIn would take a signed-out user for a
  // signed-in one, because a Result holding false still counts as a success.
  auto signedIn = CheckLoginStatus(ctx);
  if (signedIn && *signedIn) {
    logging::Debugf("Service: user signed in at startup - starting instruction poller");
    startInstructionWork(ctx);
  } else if (!signedIn) {
    // The session is held but the service did not answer: the poller rides
    // out the outage and picks up the work when the service is back.
    logging::Debugf("Service: service unreachable at startup - starting instruction poller");
    startInstructionWork(ctx);
  } else {
    logging::Debugf("Service: user not signed in at startup - poller will start after login");
  }
  on(kEventNetworkLost, &Service::onNetworkLost);
  on(kEventNetworkRestored, &Service::onNetworkRestored);
}

void Service::SetSourcePathProvider(std::function<std::string()> provider) {
  // The provider must be in place before PathAvailable(), which lets a parked instruction go on
  // and so may need the path at once.
  supervisor_->SetSourcePathProvider(std::move(provider));
  supervisor_->PathAvailable();
}

void Service::onCurrentUserSaved() {
  logging::Debugf("Service: auth:current_user_saved - starting instruction poller");
  auto ctx = windowCtx();
  supervisor_->Start(ctx);
  log().Info("poller start", {{"reason", "login"}});
  startInstructionWork(ctx);
  // Runs as a task of its own so that the next event on the shared sequence, such as a logout,
  // does not wait for it.
  tasks_.Go([this, ctx] { EmitCurrentAgentState(ctx); }, "emit current agent state");
}

void Service::onLogout() {
  logging::Debugf("Service: auth:logout - unregistering agent, stopping supervisor and poller");
  log().Info("agent unregister", {{"reason", "logout"}});
  // The context derives from the background one, not the window's. Its limit, 10 seconds by
  // default, also bounds how long this handler holds up later events on the sequence.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), opts_.logoutUnregisterTimeout);
  auto st = UnregisterAgent(ctx);
  cancel();
  // A failed unregistration is only logged: the supervisor and poller must stop after a logout
  // whatever the service answered.
  if (!st) log().Warn("agent unregister failed on logout", {{"error", st.error()}});
  stopInstructionWork();
}

void Service::onNetworkLost() {
  logging::Debugf("Service: network:lost event received - pausing instruction poll");
  log().Info("poller pause", {{"reason", "network_lost"}});
  // Pauses the poller alone. The supervisor keeps running, so work it already has is not stopped
  // by a lost connection.
  poller_->Pause();
}

void Service::onNetworkRestored() {
  logging::Debugf("Service: network:restored event received - resuming instruction poll");
  log().Info("poller resume", {{"reason", "network_restored"}});
  poller_->Resume();
}

void Service::RefreshInstructionPollStatus() { poller_->EmitCurrentSchedule(); }

void Service::TriggerInstructionFetch() { poller_->FetchNow(); }

// ---- logging -------------------------------------------------------------------

core::Result<std::shared_ptr<logging::Manager>> Service::ensureLogger(const std::string& tenantID,
                                                                     const std::string& agentID) {
  // The only step whose failure is returned. A failed rotation check is logged and the manager is
  // used as it is.
  auto m = logging::Manager::Init(tenantID, agentID, false);
  if (!m) return core::Fail(m.error());
  (*m)->LogSystemInfo(product::kVersion);
  if (auto r = (*m)->RotateIfNeeded(0); !r) {
    logging::Debugf("AuthService: log rotation check failed: {}", r.error());
  }
  // The manager is installed once per process, so an agent ID that becomes known later reaches it
  // through this call. An empty ID leaves the one it has.
  if (!agentID.empty()) (*m)->UpdateAgentID(agentID);
  {
    core::MutexLock lk(loggerMu_);
    logger_ = (*m)->Logger();
  }
  return *m;
}

logging::Logger Service::log() const {
  core::MutexLock lk(loggerMu_);
  // Returns a copy made under the lock, so a caller can go on logging while ensureLogger installs
  // another logger.
  return logger_ ? logger_ : logging::Default();
}

// ---- bridge --------------------------------------------------------------------

void Service::BindOperations(bridge::Registry& r) {
  // Bound operations run on the bridge's tasks; the service outlives the
  // registry's use (the entry keeps both until the shell has ended).
  const char* obj = "Service";
  // Copied into the bound lambdas, which run long after this function has returned; a reference
  // capture there would dangle. The helper below may capture by reference because it is used only
  // during binding.
  auto bg = [] { return core::Background(); };

  // Every operation with a context, and its twin with a background one.
  auto both = [&](const std::string& name, auto withCtx, auto noCtx) {
    // For example, "Logout" is bound as "Logout" and "LogoutNoCtx".
    r.Bind(obj, name, withCtx);
    r.Bind(obj, name + "NoCtx", noCtx);
  };
  // The page cannot send a context; the context-taking names accept the same
  // arguments as their twins and run with a background context.
  both("CheckLoginStatus", [this, bg] { return CheckLoginStatus(bg()); },
       [this, bg] { return CheckLoginStatus(bg()); });
  both("GetCurrentUser", [this, bg] { return GetCurrentUser(bg()); },
       [this, bg] { return GetCurrentUser(bg()); });
  both("GetAndCacheCurrentUser", [this, bg] { return GetAndCacheCurrentUser(bg()); },
       [this, bg] { return GetAndCacheCurrentUser(bg()); });
  both("GetCachedCurrentUser", [this, bg] { return GetCachedCurrentUser(bg()); },
       [this, bg] { return GetCachedCurrentUser(bg()); });
  both("GetActiveTenantID", [this, bg] { return GetActiveTenantID(bg()); },
       [this, bg] { return GetActiveTenantID(bg()); });
  both("Logout", [this, bg] { return Logout(bg()); }, [this, bg] { return Logout(bg()); });

  both("StartPKCELogin", [this, bg] { return StartPKCELogin(bg()); },
       [this, bg] { return StartPKCELogin(bg()); });
  both("HandlePKCEAuthResponse",
       [this, bg](std::string code, std::string state) { return HandlePKCEAuthResponse(bg(), code, state); },
       [this, bg](std::string code, std::string state) { return HandlePKCEAuthResponse(bg(), code, state); });

  both("RegisterAgent", [this, bg] { return RegisterAgent(bg()); },
       [this, bg] { return RegisterAgent(bg()); });
  both("EnsureRegistered", [this, bg] { return EnsureRegistered(bg()); },
       [this, bg] { return EnsureRegistered(bg()); });
  both("UnregisterAgent", [this, bg] { return UnregisterAgent(bg()); },
       [this, bg] { return UnregisterAgent(bg()); });
  both("UnregisterAgentByID", [this, bg](std::string id) { return UnregisterAgentByID(bg(), id); },
       [this, bg](std::string id) { return UnregisterAgentByID(bg(), id); });
  both("ForceAgentInvalidation",
       [this, bg](std::string reason) { ForceAgentInvalidation(bg(), reason); },
       [this, bg](std::string reason) { ForceAgentInvalidation(bg(), reason); });
  // The page gets an empty JSON value when there is no agent, so a missing agent is not an error
  // to it.
  auto currentAgent = [this, bg]() -> core::Json {
    auto a = GetCurrentAgent(bg());
    return a ? core::Json(*a) : core::Json();
  };
  both("GetCurrentAgent", currentAgent, currentAgent);
  r.Bind(obj, "GetCurrentAgentID", [this] { return GetCurrentAgentID(); });
  r.Bind(obj, "GetIntermediaryDepth", [this] { return GetIntermediaryDepth(); });
  r.Bind(obj, "GetSource", [this] { return GetSource(); });
  r.Bind(obj, "GetComponentLocation", [this]() -> core::Json {
    auto c = GetComponentLocation();
    return c ? core::Json(*c) : core::Json();
  });

  both("GetAgentInstruction", [this, bg] { return GetAgentInstruction(bg()); },
       [this, bg] { return GetAgentInstruction(bg()); });
  both("EmitCurrentAgentState", [this, bg] { EmitCurrentAgentState(bg()); },
       [this, bg] { EmitCurrentAgentState(bg()); });
  // Unwraps two layers: a failed Result becomes the page's error, while a success without an
  // instruction (a 204 answer) becomes an empty JSON value. Hence **r, first the Result and then
  // the optional.
  auto update = [this, bg](authclient::PatchAgentRequest req) -> core::Result<core::Json> {
    auto r = UpdateAgentStatus(bg(), req);
    if (!r) return core::Fail(r.error());
    return *r ? core::Json(**r) : core::Json();
  };
  both("UpdateAgentStatus", update, update);
  both("InvalidateInstructionCache", [this, bg] { InvalidateInstructionCache(bg()); },
       [this, bg] { InvalidateInstructionCache(bg()); });
  r.Bind(obj, "RefreshInstructionPollStatus", [this] { RefreshInstructionPollStatus(); });
  r.Bind(obj, "RefreshInstructionPollStatusNoCtx", [this] { RefreshInstructionPollStatus(); });
  r.Bind(obj, "TriggerInstructionFetch", [this] { TriggerInstructionFetch(); });
  r.Bind(obj, "TriggerInstructionFetchNoCtx", [this] { TriggerInstructionFetch(); });

  both("StopOrchestrator", [this, bg] { return StopOrchestrator(bg()); },
       [this, bg] { return StopOrchestrator(bg()); });
  both("UploadLogs", [this, bg] { return UploadLogs(bg()); },
       [this, bg] { return UploadLogs(bg()); });
  bindManifestOperations(r);
  bindWorkOperations(r);
}

// Unset and empty both mean no override and are not logged; a value that is present but unusable
// is logged and ignored, so a typing error leaves the normal part size in force.
std::optional<int64_t> PartBudgetFromEnv() {
  const char* v = std::getenv(kPartBudgetEnv);
  if (v == nullptr || *v == '\0') return std::nullopt;
  int64_t n = 0;
  std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number in range, both limits included. "65536" passes, being
  // exactly 64 << 10, and "65535" is too small. "64k" parses as 64 but stops at the k, so end
  // falls short of the text's end. A number too large for int64_t sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < kMinPartBudget || n > agent::kPartByteBudget) {
    logging::Printf("AuthService: ignoring {}={} (not a byte count from {} to {})", kPartBudgetEnv, core::Quote(text),
                    kMinPartBudget, agent::kPartByteBudget);
    return std::nullopt;
  }
  return n;
}

core::Result<std::shared_ptr<bridge::AccountService>> NewAccountService(
    std::shared_ptr<config::Store> store) {
  Service::Options opts;
  opts.store = std::move(store);
  // Written only for a valid budget; otherwise the runner's own default stands.
  if (auto budget = PartBudgetFromEnv()) opts.orchestrator.extract.partBudget = *budget;
  auto svc = Service::New(std::move(opts));
  if (!svc) return core::Fail(svc.error());
  return std::shared_ptr<bridge::AccountService>(*svc);
}

}  // namespace orlank::authservice
