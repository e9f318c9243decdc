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

// ---- DoneSignal -----------------------------------------------------------------

void DoneSignal::Close() {
  {
    core::MutexLock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Closed() const {
  core::MutexLock lk(mu_);
  return closed_;
}

bool DoneSignal::Wait(const core::ContextPtr& ctx) const {
  core::MutexLock lk(mu_);
  if (closed_) return true;
  if (!ctx) {
    cv_.wait(lk, [&] { return closed_; });
    return true;
  }
  lk.unlock();
  uint64_t id = ctx->OnDone([this] {
    core::MutexLock g(mu_);
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return closed_ || ctx->Done(); });
  bool closed = closed_;
  lk.unlock();
  ctx->RemoveCallback(id);
  return closed;
}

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

DonePtr Orchestrator::DoneOf(const Orchestrator* o) {
  if (o != nullptr) return o->done_;
  auto d = std::make_shared<DoneSignal>();
  d->Close();
  return d;
}

void Orchestrator::Stop() {
  if (cancel_) cancel_();
}

core::Status Orchestrator::Start(const std::string& agentID, const std::string& tenantID,
                                 const std::string& sourcePath) {
  if (!client_) return core::Fail("orchestrator: client is nil");
  if (agentID.empty()) return core::Fail("orchestrator: agentID is required");
  if (tenantID.empty()) return core::Fail("orchestrator: tenantID is required");
  {
    core::MutexLock lk(startMu_);
    if (started_) return core::Fail("orchestrator: already started");
    started_ = true;
  }
  tasks_.Go([this, agentID, tenantID, sourcePath] { run(agentID, tenantID, sourcePath); }, "orchestrator run");
  return core::Ok();
}

void Orchestrator::run(std::string agentID, std::string tenantID, std::string sourcePath) {
  struct CloseDone {
    DoneSignal* d;
    ~CloseDone() { d->Close(); }
  } closeDone{done_.get()};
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
    (void)coord->Start();
  } catch (...) {
    // Ends the run quietly; the deferred close releases the waiters.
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

core::Result<std::optional<Instruction>> patchAgentWith(const core::ContextPtr& ctx, InstructionClient* client,
                                                        const std::string& agentID, const std::string& status,
                                                        const std::string& message, const std::string& uploadKey) {
  if (client == nullptr) return std::optional<Instruction>();
  auto r = client->PatchAgent(ctx, agentID, authclient::PatchAgentRequest{status, message, uploadKey});
  if (r.err) return core::Fail(*r.err);
  if (r.instruction && r.instruction->Stats) {
    emitEvent(ctx, shellutil::kEventAgentStats, {core::Json(*r.instruction->Stats)});
  }
  return std::move(r.instruction);
}

NextInstruction handedOver(NextInstruction patched) {
  if (patched || patched.error().Is(kErrMalformedInstruction)) return patched;
  packageLogger().Error("failed to report failure to the service", {{"error", patched.error()}});
  return std::optional<Instruction>();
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
