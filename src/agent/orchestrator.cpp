/*
 * Carries one migration run on a task of its own. Start checks its arguments, claims the single
 * permitted run and hands copies of them to that task, which picks the pipeline row for the source
 * kind, builds the pipelines on the shared client and drives a coordinator to its end. Stop and
 * the destructor both cancel ctx_, the context the coordinator was given, and whether the run is
 * over is read from the task group.
 */
#include "agent/orchestrator.h"

#include <algorithm>

#include "core/mutex.h"
#include "logging/manager.h"

namespace orlank::agent {

// ---- Orchestrator ---------------------------------------------------------------

Orchestrator::Orchestrator(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
                           std::shared_ptr<uploadurls::UploadURLProvider> uploadURLs, Options opts)
    : client_(std::move(client)), uploadURLs_(std::move(uploadURLs)), opts_(std::move(opts)) {
  // A child context, so cancelling this run leaves the parent untouched.
  auto [ctx, cancel] = core::WithCancel(parent ? parent : core::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

std::shared_ptr<Orchestrator> Orchestrator::New(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
                                                std::shared_ptr<uploadurls::UploadURLProvider> uploadURLs,
                                                Options opts) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Orchestrator>(
      new Orchestrator(std::move(parent), std::move(client), std::move(uploadURLs), std::move(opts)));
}

Orchestrator::~Orchestrator() {
  // Cancelled before the join, or Wait would last until the run ended by itself. The members are
  // still alive here, which the task needs because it works through a bare this.
  if (cancel_) cancel_();
  tasks_.Wait();
}

bool Orchestrator::Ended() const {
  core::MutexLock lk(startMu_);
  // Before Start no task is running either, so the count alone would call a run that never began
  // ended.
  return started_ && tasks_.Running() == 0;
}

bool Orchestrator::WaitEnded(const core::ContextPtr& ctx) const {
  {
    // The lock covers only this check; held through the wait, it would block Start and Ended for
    // the whole run.
    core::MutexLock lk(startMu_);
    if (!started_) return false;
  }
  return tasks_.WaitFinished(ctx);
}

void Orchestrator::Stop() {
  if (cancel_) cancel_();
}

core::Status Orchestrator::Start(const std::string& agentID, const std::string& tenantID,
                                 const std::string& sourcePath, std::optional<Instruction> first) {
  if (!client_) return core::Fail("orchestrator: client is nil");
  if (agentID.empty()) return core::Fail("orchestrator: agentID is required");
  if (tenantID.empty()) return core::Fail("orchestrator: tenantID is required");
  // Started under the lock, so Ended never sees a start without its task.
  core::MutexLock lk(startMu_);
  if (started_) return core::Fail("orchestrator: already started");
  started_ = true;
  // The strings are captured by value because the caller's references may be gone when the task
  // uses them.
  tasks_.Go([this, agentID, tenantID, sourcePath, first = std::move(first)] { run(agentID, tenantID, sourcePath, first); },
            "orchestrator run");
  return core::Ok();
}

void Orchestrator::run(std::string agentID, std::string tenantID, std::string sourcePath,
                       std::optional<Instruction> first) {
  try {
    const PipelineRow& row = PipelinesFor(source_);
    Pipelines pipelines = row.make(PipelineDeps{.client = client_,
                                                .uploadURLs = uploadURLs_,
                                                .manifestProvider = manifestProvider_,
                                                .tenantID = tenantID,
                                                .manifest = opts_.manifest,
                                                .extract = opts_.extract,
                                                .events = opts_.events,
                                                .onActivity = onActivity_});
    CoordinatorOptions copts = opts_.coordinator;
    copts.events = opts_.events;
    auto coord = NewCoordinator(ctx_, agentID, tenantID, SourcePathFor(row, sourcePath, componentLocation_), client_,
                                std::move(pipelines.manifest), std::move(pipelines.extract), std::move(copts));
    coord->SetOnActivity(onActivity_);
    auto st = coord->Start(std::move(first));
    std::vector<logging::Attr> attrs{{"state", coord->State()}};
    if (!st) attrs.emplace_back("error", st.error());
    if (ctx_->Done()) attrs.emplace_back("stopped", true);
    logging::ManagerLogger().Info("orchestrator run ended", std::move(attrs));
  } catch (const std::exception& e) {
    // The exception stops here, so the task still returns normally and Ended can turn true.
    logging::ManagerLogger().Error("orchestrator run failed", {{"error", std::string(e.what())}});
  } catch (...) {
    logging::ManagerLogger().Error("orchestrator run failed", {{"error", "unknown exception"}});
  }
}

}  // namespace orlank::agent
