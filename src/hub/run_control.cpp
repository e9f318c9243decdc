#include <utility>

#include "hub/run_control.h"

#include "hub/events.h"
#include "uploadurls/presign_provider.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "logging/manager.h"
#include "shellutil/events.h"

namespace orlank::hub {
namespace {

// The prepared-manifest cache as the runner's manifest provider.
class PreparedManifests : public agent::ManifestProvider {
 public:
  explicit PreparedManifests(ManifestPreparer* p) : p_(p) {}
  std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                         const std::string& tenantID) const override {
    return p_->GetPreparedManifest(sourcePath, tenantID);
  }
  void ManifestUploaded(const schema::ManifestPtr& m) override { p_->ManifestUploaded(m); }

 private:
  ManifestPreparer* p_;
};

}  // namespace

std::shared_ptr<agent::Orchestrator> RunControl::CurrentOrchestrator() {
  core::MutexLock lk(mu_);
  return orchestrator_;
}

core::Status RunControl::StartOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath) {
  return start(ctx, sourcePath, nullptr);
}

core::Status RunControl::StartPolledOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath,
                                              const PolledInstruction& first) {
  return start(ctx, sourcePath, &first);
}

core::Status RunControl::start(const core::ContextPtr& ctx, const std::string& sourcePath,
                               const PolledInstruction* first) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  std::shared_ptr<agent::Orchestrator> ended;  // released outside the lock
  {
    core::MutexLock lk(mu_);
    if (closing_) return core::Fail("auth service shutting down");
    if (orchestrator_) {
      if (!orchestrator_->Ended()) return core::Ok();
      ended = std::move(orchestrator_);
    }
    if (starting_) {
      deps_.logs->Logger().Info("orchestrator start skipped; already starting");
      return core::Ok();
    }
    starting_ = true;
  }
  struct ClearStarting {
    RunControl* s;
    ~ClearStarting() {
      core::MutexLock lk(s->mu_);
      s->starting_ = false;
    }
  } clearStarting{this};

  if (first != nullptr) {
    // The poll just proved the registration; asking again would be a second
    // fetch of the instruction this run is handed.
    if (auto st = deps_.registration->AcceptPolled(*first); !st) return st;
  } else if (auto reg = deps_.registration->EnsureRegistered(ctx); !reg) {
    return core::Fail(reg.error());
  }
  const std::string agentID = first != nullptr ? first->agentID : deps_.registration->GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");
  auto tenant = deps_.session->GetActiveTenantID(ctx);
  if (!tenant) return core::Fail(tenant.error());
  if (tenant->empty()) return core::Fail("no active tenant id");

  if (auto m = deps_.logs->EnsureLogger(*tenant, agentID); !m) {
    logging::Debugf("AuthService: logging init failed: {}", m.error());
  } else {
    (*m)->Logger().Info("orchestrator starting", {{"sourcePath", sourcePath}});
  }

  const std::string source = deps_.registration->GetSource();
  const std::string component = deps_.registration->GetComponentLocation().value_or("");
  const bool cabinet = source == serviceapi::SourceCabinet;
  const std::string folder = cabinet && !component.empty() ? component : sourcePath;
  auto info = core::Stat(folder);
  if (!info || !info->IsDir()) {
    window_->Emit(window_->Ctx(), shellutil::kEventSourceDisconnected, folder);
    return core::Fail(core::Errorf("source path unreachable: {}", folder));
  }

  // The providers and the runner call back into the units; Close cancels the
  // runner and joins its watcher before any of them goes away.
  std::shared_ptr<uploadurls::UploadURLProvider> urls;
  if (cabinet) {
    urls = std::make_shared<uploadurls::CabinetUploadURLProvider>(
        [urlsOf = deps_.uploadURLs](const core::ContextPtr& c, const std::string& fileName, const std::string& type) {
          return urlsOf->GetUploadURLWithFilename(c, type, fileName);
        });
  } else {
    urls = std::make_shared<uploadurls::APIUploadURLProvider>(
        [urlsOf = deps_.uploadURLs](const core::ContextPtr& c, const std::string& type) {
          return urlsOf->GetUploadURL(c, type);
        });
  }
  auto parent = window_->Ctx();
  auto o = agent::Orchestrator::New(parent ? parent : ctx, agent::WrapClient(client_), std::move(urls),
                                    opts_.orchestrator);
  o->SetManifestProvider(std::make_shared<PreparedManifests>(deps_.manifests));
  o->SetSource(source, component);
  std::optional<agent::Instruction> firstInstruction;
  if (first != nullptr) firstInstruction = first->instruction;
  if (auto st = o->Start(agentID, *tenant, sourcePath, std::move(firstInstruction)); !st) return st;

  // The periodic upload serves this run from here on, also when the previous
  // run's one is still going (its end watcher then leaves it alone).
  if (auto st = deps_.logs->StartTicker(opts_.logUploadInterval, o.get()); !st) {
    deps_.logs->Logger().Warn("periodic log upload not started", {{"error", st.error()}});
  }
  {
    core::MutexLock lk(mu_);
    if (!closing_) {
      orchestrator_ = o;
      // Started under mu_: Close, which sets closing_ under it, then joins
      // this watcher instead of missing it.
      watchers_.Go([this, o] { watchEnd(o); }, "orchestrator end watcher");
      return core::Ok();
    }
  }
  // The service went into shutdown during the start: the run is cut off
  // (the runner's destructor joins it) and its periodic upload stopped.
  o->Stop();
  deps_.logs->StopTickerOf(o.get());
  return core::Fail("auth service shutting down");
}

void RunControl::watchEnd(const std::shared_ptr<agent::Orchestrator>& o) {
  o->WaitEnded();
  {
    auto [ctx, cancel] = deps_.logs->BackgroundCtx(opts_.finalLogUploadTimeout);
    auto st = deps_.logs->UploadLogs(ctx);
    cancel();
    if (!st) deps_.logs->Logger().Warn("final log upload failed", {{"error", st.error()}});
  }
  // A run started after this one ended owns the periodic upload and the
  // supervisor's key by now; its own watcher puts them away.
  deps_.logs->StopTickerOf(o.get());
  bool superseded;
  {
    core::MutexLock lk(mu_);
    superseded = orchestrator_ != nullptr && orchestrator_ != o;
    if (orchestrator_ == o) orchestrator_.reset();
  }
  if (!superseded && deps_.runEnded) deps_.runEnded();
}

core::Status RunControl::StopOrchestrator(const core::ContextPtr&) {
  deps_.logs->StopTicker();
  std::shared_ptr<agent::Orchestrator> o;  // its watcher still holds it
  {
    core::MutexLock lk(mu_);
    if (orchestrator_) {
      orchestrator_->Stop();
      o = std::move(orchestrator_);
    }
  }
  return core::Ok();
}

void RunControl::Close() {
  {
    core::MutexLock lk(mu_);
    closing_ = true;
    if (orchestrator_) orchestrator_->Stop();
  }
  watchers_.Wait();
}

}  // namespace orlank::hub
