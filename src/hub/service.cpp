/*
 * Wires the hub's units together and answers the shell's events through them. New settles the
 * client and the settings, and the constructor then makes the units and their hooks.
 * SetWindowContext brings the feed to life, and from then on sign-in, sign-out and network events
 * steer it. A polled instruction travels from the feed through startRun to the run control, and
 * the end of the run comes back to the supervisor through runEnded. Hooks look their unit up at
 * the time of the call, so a unit can reach one that is made after it.
 */
#include "hub/service.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "hub/events.h"
#include "core/mutex.h"
#include "core/strings.h"

namespace orlank::hub {

// The client must be in the options before the constructor runs, because units such as Session and
// RunControl copy the pointer when they are made. A client set later would never reach them.
core::Result<std::shared_ptr<Service>> Service::New(Options opts) {
  if (!opts.client) {
    auto c = serviceapi::Client::NewFromEnv();
    if (!c) return core::Fail(c.error());
    opts.client = std::move(*c);
  }
  logging::Debugf("AuthService: Initialized with base URL {}", opts.client->BaseURL().String());

  config::AppConfig cfg;
  if (opts.loadConfig) {
    auto loaded = opts.loadConfig();
    if (loaded) {
      cfg = std::move(*loaded);
    } else {
      // Settings that cannot be loaded do not stop the service: it goes on with default values and
      // an empty, but present, preferences map.
      logging::Printf("AuthService: Warning - failed to load config: {}", loaded.error());
      cfg = config::AppConfig{};
      cfg.preferences = std::map<std::string, bool>{};
    }
  }
  if (!opts.store) {
    opts.store = std::make_shared<config::Store>(cfg);
  } else {
    opts.store->Modify([&](config::AppConfig& c) { c = cfg; });
  }

  // The constructor is private, so std::make_shared cannot call it. The object must be owned by a
  // shared_ptr all the same, since SetWindowContext takes weak_from_this for its listeners.
  std::shared_ptr<Service> svc(new Service(std::move(opts)));
  if (std::string id = svc->opts_.store->Get().agentID; !id.empty()) {
    logging::Debugf("AuthService: Found persisted agent ID in config: {}", id);
  }
  return svc;
}

// The units keep references to opts_ and the address of window_, so they must be given the members
// and not the parameter, which has been moved from. The hooks capture this and read feed_ only
// when called. It stays null until the last statement here, so no unit may fire a hook while it is
// being made.
Service::Service(Options opts) : opts_(std::move(opts)), window_(opts_.emit) {
  session_ = std::make_unique<hub::Session>(opts_, &window_);
  registration_ = std::make_unique<hub::Registration>(
      opts_, &window_,
      Registration::Hooks{
          .startWork = [this](const core::ContextPtr& ctx) { startWork(ctx); },
          .stopPoller = [this] {
            if (auto* p = feed_->Poller()) p->Stop();
          },
          .lost = [this] { registrationLost(); },
      });
  logs_ = std::make_unique<LogUploads>(opts_, session_.get(), registration_.get());
  uploadURLs_ = std::make_unique<hub::UploadURLs>(opts_, &window_, registration_.get());

  ManifestPreparer::Options mo;
  // These two ask the units at each call, so the cache works with the tenant and depth of that
  // moment and not with those of start-up.
  mo.activeTenantID = [this](const core::ContextPtr& ctx) { return session_->GetActiveTenantID(ctx); };
  mo.intermediaryDepth = [this] { return registration_->GetIntermediaryDepth(); };
  mo.windowContext = [this] { return window_.App(); };
  mo.emit = opts_.emit;
  manifests_ = std::make_unique<ManifestPreparer>(std::move(mo));

  runs_ = std::make_unique<RunControl>(opts_, &window_,
                                       RunControl::Deps{
                                           .session = session_.get(),
                                           .registration = registration_.get(),
                                           .logs = logs_.get(),
                                           .uploadURLs = uploadURLs_.get(),
                                           .manifests = manifests_.get(),
                                           .runEnded = [this] { feed_->Supervisor()->ClearLastKey(); },
                                       });
  feed_ = std::make_unique<InstructionFeed>(
      opts_, &window_,
      InstructionFeed::Deps{
          .session = session_.get(),
          .registration = registration_.get(),
          .log = [this] { return logs_->Logger(); },
          .startRun = [this](const core::ContextPtr& ctx, const std::string& path,
                             const PolledInstruction& first) {
            // The run control's status goes back to the feed as it is, so a refused start is
            // visible to whoever handed over the instruction.
            return runs_->StartPolledOrchestrator(ctx, path, first);
          },
      });
}

Service::~Service() { Stop(); }

void Service::Stop() {
  // The owner may call Stop and the destructor calls it again; only the first call does the work.
  // A second caller returns at once, even while the first is still waiting further down.
  if (stopped_.exchange(true)) return;
  // The periodic upload calls into the units; it ends first.
  logs_->StopTicker();
  // The listeners go before the wait on tasks_, because onCurrentUserSaved adds a task to that
  // group.
  auto ids = window_.TakeListeners();
  if (auto runtime = window_.App().runtime) {
    for (uint64_t id : ids) runtime->EventsOffListener(id);
  }
  // These tasks hold a plain this and use feed_, so they must have ended before the members are
  // destroyed.
  tasks_.Wait();
  // No new run from here on; the running one is cancelled, and its end
  // watcher (which uses the supervisor) is joined before anything goes away.
  runs_->Close();
  logs_->StopTicker();  // one a start may have left meanwhile
  // The members then go in reverse order of their making: the feed destroys
  // the poller and then the supervisor, which ends the timer and the loop
  // without the "gi:stopped" a stop would send.
}

// ---- across units --------------------------------------------------------------

void Service::startWork(const core::ContextPtr& ctx) { feed_->StartPolling(ctx); }

// Reached through the registration's lost hook. It drops what the feed holds, then cancels the run
// without waiting for its end, then stops poller and supervisor. The run is stopped with a
// background context because the hook brings none.
void Service::registrationLost() {
  feed_->Forget();
  (void)runs_->StopOrchestrator(core::Background());
  // The supervisor's loop may lose the registration while the feed is being
  // destroyed, its poller already gone.
  if (auto* p = feed_->Poller()) p->Stop();
  if (auto* s = feed_->Supervisor()) s->Stop();
}

// The log goes up first, while session and registration, which the uploads were built on, are
// still in place. A failed upload or unregistration does not hold up the sign-out. Polling is not
// stopped here: onLogout does that on the event EndSession emits.
core::Status Service::Logout(const core::ContextPtr& ctx) {
  {
    // The time limit covers the upload alone; the two later steps run under the caller's own
    // context.
    auto [uploadCtx, cancel] = core::WithTimeout(ctx ? ctx : core::Background(), opts_.logoutLogUploadTimeout);
    auto r = logs_->UploadLogs(uploadCtx);
    cancel();
    if (!r) logs_->Logger().Warn("logout: log upload failed", {{"error", r.error()}});
  }
  logging::Debugf("AuthService: Logout - attempting agent unregister");
  (void)registration_->UnregisterAgent(ctx);
  return session_->EndSession(ctx);
}

core::Status Service::HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                             const std::string& state) {
  return session_->HandlePKCEAuthResponse(ctx, code, state);
}

void Service::StopPeriodicLogUpload() { logs_->Quit(); }

core::Result<std::string> Service::UploadLogs(const core::ContextPtr& ctx) { return logs_->UploadLogs(ctx); }

core::Status Service::StopOrchestrator(const core::ContextPtr& ctx) { return runs_->StopOrchestrator(ctx); }

core::Status Service::UnregisterAgent(const core::ContextPtr& ctx) { return registration_->UnregisterAgent(ctx); }

int Service::GetIntermediaryDepth() { return registration_->GetIntermediaryDepth(); }

// ---- hook-up -------------------------------------------------------------------

void Service::SetWindowContext(const bridge::AppContext& app) {
  // The context is recorded first, since units read it from the window, for example when
  // EndSession looks for one to emit with.
  window_.Set(app);
  const core::ContextPtr& ctx = app.ctx;
  feed_->Supervisor()->Start(ctx);

  // Listeners hold the service weakly: one that runs while the process tears
  // down must not keep using a destroyed service.
  std::weak_ptr<Service> weak = weak_from_this();
  // Without a runtime no listener is registered, but the rest of the start-up still runs.
  auto on = [&](const char* name, void (Service::*fn)()) {
    if (!app.runtime) return;
    uint64_t id = app.runtime->EventsOnSequence(
        name,
        [weak, fn](const bridge::EventArgs&) {
          if (auto s = weak.lock()) ((*s).*fn)();
        },
        events_);
    // Stop can only remove the listeners whose IDs were recorded here.
    window_.AddListener(id);
  };

  // Both sign-in events are listened for before the check below sends its request, so a sign-in
  // that completes meanwhile is not missed.
  on(kEventCurrentUserSaved, &Service::onCurrentUserSaved);
  on(kEventLogout, &Service::onLogout);
  auto signedIn = session_->CheckLoginStatus(ctx);
  // The check has three outcomes: true starts the work, an error starts it too, and only a plain
  // false leaves it to onCurrentUserSaved. The check caches the user without emitting that event,
  // so the start has to be made here.
  if (signedIn && *signedIn) {
    logging::Debugf("Service: user signed in at startup - starting instruction poller");
    startWork(ctx);
  } else if (!signedIn) {
    // The session is held but the service did not answer: the poller rides
    // out the outage and picks up the work when the service is back.
    logging::Debugf("Service: service unreachable at startup - starting instruction poller");
    startWork(ctx);
  } else {
    logging::Debugf("Service: user not signed in at startup - poller will start after login");
  }
  on(kEventNetworkLost, &Service::onNetworkLost);
  on(kEventNetworkRestored, &Service::onNetworkRestored);
}

void Service::SetSourcePathProvider(std::function<std::string()> provider) {
  feed_->SetSourcePathProvider(std::move(provider));
}

void Service::onCurrentUserSaved() {
  logging::Debugf("Service: auth:current_user_saved - starting instruction poller");
  auto ctx = window_.Ctx();
  feed_->Supervisor()->Start(ctx);
  logs_->Logger().Info("poller start", {{"reason", "login"}});
  startWork(ctx);
  // The re-send runs as a task so that it does not hold up the next shell event on the sequence.
  // Stop waits for it.
  tasks_.Go([this, ctx] { feed_->EmitCurrentAgentState(ctx); }, "emit current agent state");
}

// After Logout this is a second attempt to unregister; when the session's EndSession was called
// directly, it is the first. The background context has no deadline, so the timeout keeps the
// event sequence from being held indefinitely. Polling stops whether or not the attempt succeeds.
void Service::onLogout() {
  logging::Debugf("Service: auth:logout - unregistering agent, stopping supervisor and poller");
  logs_->Logger().Info("agent unregister", {{"reason", "logout"}});
  auto [ctx, cancel] = core::WithTimeout(core::Background(), opts_.logoutUnregisterTimeout);
  auto st = registration_->UnregisterAgent(ctx);
  cancel();
  if (!st) logs_->Logger().Warn("agent unregister failed on logout", {{"error", st.error()}});
  feed_->StopPolling();
}

// Only the poller is paused. This handler touches neither the supervisor nor a running run, and
// onNetworkRestored is its counterpart.
void Service::onNetworkLost() {
  logging::Debugf("Service: network:lost event received - pausing instruction poll");
  logs_->Logger().Info("poller pause", {{"reason", "network_lost"}});
  feed_->Poller()->Pause();
}

void Service::onNetworkRestored() {
  logging::Debugf("Service: network:restored event received - resuming instruction poll");
  logs_->Logger().Info("poller resume", {{"reason", "network_restored"}});
  feed_->Poller()->Resume();
}

std::optional<int64_t> PartBudgetFromEnv() {
  const char* v = std::getenv(kPartBudgetEnv);
  // A variable that is set but empty counts as unset and is not logged.
  if (v == nullptr || *v == '\0') return std::nullopt;
  int64_t n = 0;
  std::string_view text(v);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must fill the whole text and lie within both bounds, which are themselves allowed.
  // With the minimum at 64 << 10, "65536" is taken, "65535" is too small, and "65536k" is refused
  // because parsing stops at the k. A number too large for int64_t is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < kMinPartBudget || n > agent::kPartByteBudget) {
    logging::Printf("AuthService: ignoring {}={} (not a byte count from {} to {})", kPartBudgetEnv, core::Quote(text),
                    kMinPartBudget, agent::kPartByteBudget);
    return std::nullopt;
  }
  return n;
}

core::Result<std::shared_ptr<bridge::AccountService>> NewAccountService(
    std::shared_ptr<config::Store> store, const std::string& workDir) {
  Service::Options opts;
  opts.store = std::move(store);
  // Without a valid value the option keeps its default.
  if (auto budget = PartBudgetFromEnv()) opts.orchestrator.extract.partBudget = *budget;
  opts.orchestrator.extract.tempDir = workDir;
  opts.orchestrator.manifest.tempDir = workDir;
  auto svc = Service::New(std::move(opts));
  if (!svc) return core::Fail(svc.error());
  return std::shared_ptr<bridge::AccountService>(*svc);
}

}  // namespace orlank::hub
