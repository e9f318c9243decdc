#include <utility>

#include "authservice/emit.h"
#include "authservice/events.h"
#include "authservice/service.h"
#include "cmecommon/presign_provider.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "logging/manager.h"
#include "shellutil/events.h"

namespace orlank::authservice {
namespace {

// The prepared-manifest cache as the runner's manifest provider.
class preparedManifests : public agent::ManifestProvider {
 public:
  explicit preparedManifests(ManifestPreparer* p) : p_(p) {}
  std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                         const std::string& tenantID) const override {
    return p_->GetPreparedManifest(sourcePath, tenantID);
  }
  void ManifestUploaded(const schema::ManifestPtr& m) override { p_->ManifestUploaded(m); }

 private:
  ManifestPreparer* p_;
};

}  // namespace

std::shared_ptr<agent::Orchestrator> Service::CurrentOrchestrator() {
  core::MutexLock lk(orchMu_);
  return orchestrator_;
}

core::Status Service::StartOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath) {
  return startOrchestrator(ctx, sourcePath, nullptr);
}

core::Status Service::StartPolledOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath,
                                              const PolledInstruction& first) {
  return startOrchestrator(ctx, sourcePath, &first);
}

core::Status Service::startOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath,
                                        const PolledInstruction* first) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  std::shared_ptr<agent::Orchestrator> ended;  // released outside the lock
  {
    core::MutexLock lk(orchMu_);
    if (closing_) return core::Fail("auth service shutting down");
    if (orchestrator_) {
      if (!orchestrator_->Ended()) return core::Ok();
      ended = std::move(orchestrator_);
    }
    if (orchStarting_) {
      log().Info("orchestrator start skipped; already starting");
      return core::Ok();
    }
    orchStarting_ = true;
  }
  struct ClearStarting {
    Service* s;
    ~ClearStarting() {
      core::MutexLock lk(s->orchMu_);
      s->orchStarting_ = false;
    }
  } clearStarting{this};

  if (first != nullptr) {
    // The poll just proved the registration; asking again would be a second
    // fetch of the instruction this run is handed.
    if (auto st = acceptPolledRegistration(*first); !st) return st;
  } else if (auto reg = EnsureRegistered(ctx); !reg) {
    return core::Fail(reg.error());
  }
  const std::string agentID = first != nullptr ? first->agentID : GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");
  auto tenant = GetActiveTenantID(ctx);
  if (!tenant) return core::Fail(tenant.error());
  if (tenant->empty()) return core::Fail("no active tenant id");

  if (auto m = ensureLogger(*tenant, agentID); !m) {
    logging::Debugf("AuthService: logging init failed: {}", m.error());
  } else {
    (*m)->Logger().Info("orchestrator starting", {{"sourcePath", sourcePath}});
  }

  const std::string source = GetSource();
  const std::string component = GetComponentLocation().value_or("");
  const bool cabinet = source == authclient::SourceFileCabinetCS;
  const std::string folder = cabinet && !component.empty() ? component : sourcePath;
  auto info = core::Stat(folder);
  if (!info || !info->IsDir()) {
    emit(windowCtx(), shellutil::kEventSourceDisconnected, folder);
    return core::Fail(core::Errorf("source path unreachable: {}", folder));
  }

  // The providers and the runner call back into the service; the destructor
  // cancels the runner and joins its watcher before anything here goes away.
  std::shared_ptr<cmecommon::UploadURLProvider> urls;
  if (cabinet) {
    urls = std::make_shared<cmecommon::DMSAPIUploadURLProvider>(
        [this](const core::ContextPtr& c, const std::string& fileName, const std::string& type) {
          return GetUploadURLWithFilename(c, type, fileName);
        });
  } else {
    urls = std::make_shared<cmecommon::APIUploadURLProvider>(
        [this](const core::ContextPtr& c, const std::string& type) { return GetUploadURL(c, type); });
  }
  auto parent = windowCtx();
  auto o = agent::Orchestrator::New(parent ? parent : ctx, agent::WrapClient(client_), std::move(urls),
                                    opts_.orchestrator);
  o->SetManifestProvider(std::make_shared<preparedManifests>(manifests_.get()));
  o->SetSource(source, component);
  std::optional<agent::Instruction> firstInstruction;
  if (first != nullptr) firstInstruction = first->instruction;
  if (auto st = o->Start(agentID, *tenant, sourcePath, std::move(firstInstruction)); !st) return st;

  // The periodic upload serves this run from here on, also when the previous
  // run's one is still going (its end watcher then leaves it alone).
  if (auto st = startLogUploadTicker(opts_.logUploadInterval, o.get()); !st) {
    log().Warn("periodic log upload not started", {{"error", st.error()}});
  }
  {
    core::MutexLock lk(orchMu_);
    if (!closing_) {
      orchestrator_ = o;
      // Started under orchMu_: the destructor, which sets closing_ under it,
      // then joins this watcher instead of missing it.
      orchTasks_.Go([this, o] { watchOrchestratorEnd(o); }, "orchestrator end watcher");
      return core::Ok();
    }
  }
  // The service went into shutdown during the start: the run is cut off
  // (the runner's destructor joins it) and its periodic upload stopped.
  o->Stop();
  stopLogUploadTickerOf(o.get());
  return core::Fail("auth service shutting down");
}

void Service::watchOrchestratorEnd(const std::shared_ptr<agent::Orchestrator>& o) {
  o->WaitEnded();
  {
    auto [ctx, cancel] = backgroundUploadCtx(opts_.finalLogUploadTimeout);
    auto st = UploadLogs(ctx);
    cancel();
    if (!st) log().Warn("final log upload failed", {{"error", st.error()}});
  }
  // A run started after this one ended owns the periodic upload and the
  // supervisor's key by now; its own watcher puts them away.
  stopLogUploadTickerOf(o.get());
  bool superseded;
  {
    core::MutexLock lk(orchMu_);
    superseded = orchestrator_ != nullptr && orchestrator_ != o;
    if (orchestrator_ == o) orchestrator_.reset();
  }
  if (!superseded) supervisor_->ClearLastKey();
}

core::Status Service::StopOrchestrator(const core::ContextPtr&) {
  StopLogUploadTicker();
  std::shared_ptr<agent::Orchestrator> o;  // its watcher still holds it
  {
    core::MutexLock lk(orchMu_);
    if (orchestrator_) {
      orchestrator_->Stop();
      o = std::move(orchestrator_);
    }
  }
  return core::Ok();
}

void Service::stopOrchestratorForInvalidation() { (void)StopOrchestrator(core::Background()); }

}  // namespace orlank::authservice
