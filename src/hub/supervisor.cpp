#include "hub/supervisor.h"

#include <utility>

#include <fmt/format.h>

#include "hub/events.h"
#include "core/mutex.h"

namespace orlank::hub {
namespace {

const core::Sentinel kErrNoWorkRunner{"work runner not available"};

std::string extractID(const serviceapi::AgentInstructionResponse& in) {
  return in.extract ? in.extract->id : std::string();
}

}  // namespace

std::string WorkKey(const serviceapi::AgentInstructionResponse* in) {
  if (in == nullptr) return "";
  std::string id;
  int64_t files = 0;
  if (in->extract) {
    id = in->extract->id;
    files = in->extract->files;
  }
  return fmt::format("{}:{}:{}", in->action, id, files);
}

Supervisor::Supervisor(Options opts) : opts_(std::move(opts)), instrCh_(opts_.queueCapacity) {}

Supervisor::~Supervisor() {
  Stop();
  tasks_.Wait();
}

void Supervisor::Start(const core::ContextPtr& ctx) {
  core::ContextPtr loopCtx;
  {
    core::MutexLock lk(mu_);
    if (running_) return;
    auto [c, cancel] = core::WithCancel(ctx ? ctx : core::Background());
    ctx_ = c;
    cancel_ = std::move(cancel);
    running_ = true;
    lastKey_.clear();
    loopCtx = std::move(c);
  }
  tasks_.Go([this, loopCtx] { loop(loopCtx); }, "supervisor loop");
}

void Supervisor::Stop() {
  core::CancelFunc cancel;
  {
    core::MutexLock lk(mu_);
    if (!running_) return;
    running_ = false;
    cancel = cancel_;
  }
  // Outside mu_: cancelling runs the context's callbacks on this thread.
  if (cancel) cancel();
}

bool Supervisor::Running() const {
  core::MutexLock lk(mu_);
  return running_;
}

void Supervisor::HandleInstruction(const PollResult& r) {
  bool running;
  std::optional<PolledInstruction> parked;
  SourcePathFn pathFn;
  {
    core::MutexLock lk(mu_);
    running = running_;
    parked = blocked_;
    pathFn = pathFn_;
  }
  if (!running) return;
  // A decoded answer decides for itself, in its turn in the queue (process);
  // one that brought no instruction lets the parked one go ahead now.
  if (parked && !r.Usable() && pathFn && !pathFn().empty()) {
    if (parked->instruction.action == serviceapi::ActionManifest) {
      handleManifest(*parked);
    } else {
      handleWork(*parked);
    }
  }
  if (!instrCh_.TrySend(r)) {
    logger().Debug("supervisor: instruction queue full; poll result dropped",
                   {{"status", r.StatusCode()}});
  }
}

void Supervisor::PathAvailable() {
  std::optional<PolledInstruction> parked;
  {
    core::MutexLock lk(mu_);
    parked = blocked_;
  }
  if (!parked) return;
  if (parked->instruction.action == serviceapi::ActionManifest) {
    handleManifest(*parked);
  } else {
    handleWork(*parked);
  }
}

void Supervisor::SetSourcePathProvider(SourcePathFn fn) {
  core::MutexLock lk(mu_);
  pathFn_ = std::move(fn);
}

void Supervisor::ClearLastKey() {
  core::MutexLock lk(mu_);
  lastKey_.clear();
}

void Supervisor::loop(core::ContextPtr ctx) {
  {
    core::MutexLock lk(mu_);
    if (!core::WaitOrDone(loopEnded_, lk, mu_, ctx, [&]() REQUIRES(mu_) { return !loopActive_; })) return;
    loopActive_ = true;
  }
  // A result still queued when the loop was stopped waits for the next Start.
  // Guarded here, not only by the task group, so that the next loop is let
  // in whatever happens to this one.
  core::RunGuarded("supervisor loop", [&] {
    while (!ctx->Done()) {
      auto r = instrCh_.Recv(ctx);
      if (!r) return;
      process(*r);
    }
  });
  {
    core::MutexLock lk(mu_);
    loopActive_ = false;
  }
  loopEnded_.notify_all();
}

void Supervisor::process(const PollResult& r) {
  if (!opts_.handlePolled) return;
  opts_.handlePolled(r);
  if (!r.Usable()) return;
  // The service's current word replaces a parked instruction: the same work
  // comes back in it (and is parked again while no folder is known), and
  // anything else ("wait", "complete", other work) means the service took the
  // parked work back, which must then never start.
  {
    core::MutexLock lk(mu_);
    blocked_.reset();
  }
  const auto& in = r.reply->body;
  if (in.action == serviceapi::ActionComplete || in.action == serviceapi::ActionUnregister) {
    InstructionPoller* poller = opts_.poller ? opts_.poller() : nullptr;
    if (poller != nullptr) {
      logger().Info("supervisor: stopping poller", {{"action", in.action}});
      poller->Stop();
    }
    return;
  }
  if (in.action == serviceapi::ActionManifest) {
    handleManifest(PolledInstruction{r.agentID, in});
  } else if (in.action == serviceapi::ActionExtract) {
    handleWork(PolledInstruction{r.agentID, in});
  }
}

std::optional<Supervisor::Ready> Supervisor::readyFor(const PolledInstruction& polled,
                                                     const char* handler, bool logExtractID) {
  const serviceapi::AgentInstructionResponse& in = polled.instruction;
  auto log = logger();
  core::ContextPtr ctx;
  SourcePathFn pathFn;
  {
    core::MutexLock lk(mu_);
    ctx = ctx_;
    pathFn = pathFn_;
  }
  if (!ctx) {
    log.Warn(fmt::format("supervisor: {} skipped \u2014 no context", handler));
    return std::nullopt;
  }
  std::string path = pathFn ? pathFn() : std::string();
  if (path.empty()) {
    std::vector<logging::Attr> attrs = {{"action", in.action}};
    if (logExtractID) attrs.emplace_back("extractID", extractID(in));
    log.Info(fmt::format("supervisor: {} blocked \u2014 no source path", handler), std::move(attrs));
    park(polled);
    emit(ctx, kEventBlocked,
         {{"reason", "missing_source_path"}, {"action", in.action}, {"extractID", extractID(in)}});
    return std::nullopt;
  }
  return Ready{std::move(ctx), std::move(path)};
}

void Supervisor::handleManifest(const PolledInstruction& polled) {
  auto ready = readyFor(polled, "handleManifest", /*logExtractID=*/false);
  if (!ready) return;
  std::string key = WorkKey(&polled.instruction);
  std::string old;
  if (!claimKey(key, &old)) return;

  auto log = logger();
  std::string source = opts_.getSource ? opts_.getSource() : std::string();
  if (source == serviceapi::SourceFileFolders) {
    // The frontend starts the work runner itself once the user confirmed the
    // folder; lastKey keeps the key so this manifest is not acted on again.
    log.Info("supervisor: manifest auto-start skipped; frontend will start orchestrator",
             {{"source", source}});
    return;
  }
  log.Info("supervisor: starting orchestrator for manifest", {{"path", ready->path}});
  startWork(ready->ctx, polled, key, old, ready->path, /*manifest=*/true);
}

void Supervisor::handleWork(const PolledInstruction& polled) {
  auto ready = readyFor(polled, "handleWork", /*logExtractID=*/true);
  if (!ready) return;
  const serviceapi::AgentInstructionResponse& in = polled.instruction;
  std::string key = WorkKey(&in);
  std::string old;
  if (!claimKey(key, &old)) return;
  logger().Info("supervisor: starting orchestrator for work",
                {{"action", in.action}, {"extractID", extractID(in)}, {"path", ready->path}});
  startWork(ready->ctx, polled, key, old, ready->path, /*manifest=*/false);
}

void Supervisor::startWork(const core::ContextPtr& ctx, const PolledInstruction& polled,
                           const std::string& key, const std::string& oldKey,
                           const std::string& path, bool manifest) {
  auto log = logger();
  const serviceapi::AgentInstructionResponse& in = polled.instruction;
  const std::string id = extractID(in);
  emit(ctx, kEventOrchestratorStarting, {{"action", in.action}, {"extractID", id}});

  // The instruction whose key was just claimed is the one the run carries out.
  core::Status st = opts_.startFn ? opts_.startFn(ctx, path, polled) : core::Fail(kErrNoWorkRunner);
  if (!st) {
    const core::Error& err = st.error();
    if (manifest) {
      log.Warn("supervisor: start orchestrator failed", {{"error", err}, {"action", in.action}});
    } else {
      log.Warn("supervisor: start orchestrator failed",
               {{"error", err}, {"action", in.action}, {"extractID", id}});
    }
    emit(ctx, kEventOrchestratorStartFailed,
         {{"error", err.Message()}, {"action", in.action}, {"extractID", id}});
    restoreKey(key, oldKey);
    return;
  }
  if (manifest) {
    log.Info("supervisor: orchestrator started for manifest");
  } else {
    log.Info("supervisor: orchestrator started for work",
             {{"action", in.action}, {"extractID", id}});
  }
  emit(ctx, kEventOrchestratorStarted, {{"action", in.action}, {"extractID", id}});
}

bool Supervisor::claimKey(const std::string& key, std::string* old) {
  core::MutexLock lk(mu_);
  if (!key.empty() && key == lastKey_) return false;
  *old = lastKey_;
  if (!key.empty()) lastKey_ = key;
  blocked_.reset();
  return true;
}

void Supervisor::restoreKey(const std::string& key, const std::string& old) {
  core::MutexLock lk(mu_);
  if (lastKey_ == key) lastKey_ = old;
}

void Supervisor::park(const PolledInstruction& polled) {
  core::MutexLock lk(mu_);
  blocked_ = polled;
}

logging::Logger Supervisor::logger() const {
  return opts_.loggerFn ? opts_.loggerFn() : logging::Default();
}

void Supervisor::emit(const core::ContextPtr& ctx, const std::string& name, core::Json payload) {
  // Every payload here is a map; maps go out with their keys sorted.
  shellutil::SafeEmitWith(ctx, opts_.emit, name, {core::SortKeys(payload)});
}

}  // namespace orlank::hub
