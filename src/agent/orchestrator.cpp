#include "agent/orchestrator.h"

#include <algorithm>

#include "agent/dms_extract.h"
#include "agent/dms_manifest.h"
#include "agent/events.h"
#include "core/mutex.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

// The local pipelines, bound to their orchestrator.
class manifestRunner : public ManifestRunner {
 public:
  explicit manifestRunner(Orchestrator* o) : o_(o) {}
  // The orchestrator's own context is used, not ctx.
  NextInstruction Run(const core::ContextPtr&, const std::string& agentID, const std::string& tenantID,
                      const std::string& sourcePath, int64_t depth) override {
    return o_->handleManifest(agentID, tenantID, sourcePath, depth);
  }

 private:
  Orchestrator* o_;
};

class extractPipeline : public ExtractPipeline {
 public:
  extractPipeline(Orchestrator* o, std::string tenantID) : o_(o), tenantID_(std::move(tenantID)) {}
  NextInstruction Run(const core::ContextPtr&, const std::string& agentID, const std::string& sourcePath,
                      const Instruction& in) override {
    return o_->runExtractFlow(agentID, tenantID_, sourcePath, in);
  }

 private:
  Orchestrator* o_;
  std::string tenantID_;
};

}  // namespace

// ---- Orchestrator ---------------------------------------------------------------

Orchestrator::Orchestrator(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
                           std::shared_ptr<cmecommon::UploadURLProvider> uploadURLs, Options opts)
    : client_(std::move(client)), uploadURLs_(std::move(uploadURLs)), opts_(std::move(opts)) {
  auto [ctx, cancel] = core::WithCancel(parent ? parent : core::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

std::shared_ptr<Orchestrator> Orchestrator::New(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
                                                std::shared_ptr<cmecommon::UploadURLProvider> uploadURLs,
                                                Options opts) {
  return std::shared_ptr<Orchestrator>(
      new Orchestrator(std::move(parent), std::move(client), std::move(uploadURLs), std::move(opts)));
}

Orchestrator::~Orchestrator() {
  if (cancel_) cancel_();
  tasks_.Wait();
}

bool Orchestrator::Ended() const {
  core::MutexLock lk(startMu_);
  return started_ && tasks_.Running() == 0;
}

bool Orchestrator::WaitEnded(const core::ContextPtr& ctx) const {
  {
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
  tasks_.Go([this, agentID, tenantID, sourcePath, first = std::move(first)] { run(agentID, tenantID, sourcePath, first); },
            "orchestrator run");
  return core::Ok();
}

void Orchestrator::run(std::string agentID, std::string tenantID, std::string sourcePath,
                       std::optional<Instruction> first) {
  try {
    std::shared_ptr<ManifestRunner> manifest;
    std::shared_ptr<ExtractPipeline> extract;
    std::string path = sourcePath;
    if (source_ == kSourceFileCabinetCS) {
      manifest = std::make_shared<dmsManifestRunner>(client_, uploadURLs_, opts_.manifest);
      extract = std::make_shared<dmsExtractPipeline>(client_, uploadURLs_, tenantID, opts_.extract);
      if (!componentLocation_.empty()) path = componentLocation_;
    } else {
      manifest = std::make_shared<manifestRunner>(this);
      extract = std::make_shared<extractPipeline>(this, tenantID);
    }
    auto coord = NewCoordinator(ctx_, agentID, tenantID, path, client_, manifest, extract, opts_.coordinator);
    coord->SetOnActivity(onActivity_);
    auto st = coord->Start(std::move(first));
    std::vector<logging::Attr> attrs{{"state", coord->State()}};
    if (!st) attrs.emplace_back("error", st.error());
    if (ctx_->Done()) attrs.emplace_back("stopped", true);
    packageLogger().Info("orchestrator run ended", std::move(attrs));
  } catch (const std::exception& e) {
    packageLogger().Error("orchestrator run failed", {{"error", std::string(e.what())}});
  } catch (...) {
    packageLogger().Error("orchestrator run failed", {{"error", "unknown exception"}});
  }
}

std::optional<Instruction> Orchestrator::handleManifest(const std::string& agentID, const std::string& tenantID,
                                                        const std::string& sourcePath, int64_t depth) {
  if (sourcePath.empty() || tenantID.empty()) {
    packageLogger().Error("manifest: missing sourcePath or tenantID",
                          {{"sourcePath", sourcePath}, {"tenantID", tenantID}});
    emitEvent(ctx_, shellutil::kEventAgentError, {"manifest: missing sourcePath or tenantID"});
    return std::nullopt;
  }
  schema::ManifestPtr prepared;
  if (manifestProvider_) {
    if (auto m = manifestProvider_->GetPreparedManifest(sourcePath, tenantID)) prepared = *m;
  }
  const bool wasPrepared = prepared != nullptr;
  auto r = RunManifestWithPrepared(ctx_, client_.get(), agentID, uploadURLs_.get(), sourcePath, tenantID, depth,
                                   std::move(prepared), opts_.manifest);
  if (wasPrepared && !r.err && manifestProvider_) manifestProvider_->ManifestUploaded(r.manifest);
  return std::move(r.next);
}

void emitExtractCompletedOn(const core::ContextPtr& ctx, const std::string& extractID, int64_t files) {
  if (extractID.empty()) return;
  core::Json j = core::Json::object();
  j["id"] = extractID;
  if (files >= 0) j["files"] = files;
  if (!ctx) return;
  emitEvent(ctx, kEventExtractCompleted, {std::move(j)});
}

core::Result<std::optional<Instruction>> Orchestrator::patchAgent(const std::string& agentID,
                                                                  const std::string& status,
                                                                  const std::string& message,
                                                                  const std::string& uploadKey) {
  return patchAgentWith(ctx_, client_.get(), agentID, status, message, uploadKey);
}

void Orchestrator::emitExtractCompleted(const std::string& extractID, int64_t files) {
  emitExtractCompletedOn(ctx_, extractID, files);
}

std::pair<int, int> extractStep(int part, std::string_view stage, int partTotal) {
  const int steps = 3 * std::max(partTotal, 1) + 1;
  const int base = 3 * std::max(part, 1);
  int step = base - 2;
  if (stage == "presign") step = base - 1;
  else if (stage == "upload") step = base;
  else if (stage == "finalize") step = steps;
  step = std::max(std::min(step, steps), 1);
  return {step, steps};
}

}  // namespace orlank::agent
