/*
 * Takes a prepared manifest or generates one, writes it to a temporary file, uploads that to a
 * presigned URL and tells the service how it went. FolderManifestRunner::Run checks its arguments,
 * asks its provider for a prepared manifest and leaves the rest to RunManifestWithPrepared, which
 * reports four progress steps on the way. Failures after the argument checks pass through one
 * helper to HandOverFailure. Whatever instruction the service answers with, to a failure or to the
 * completion, travels back as the next one to run.
 */
#include "agent/manifest.h"

#include "agent/events.h"
#include "agent/presigned_put.h"
#include "core/fs.h"
#include "http/status.h"
#include "logging/logger.h"
#include "logging/manager.h"
#include "manifestio/temp_manifest.h"
#include "progress/payload.h"
#include "shellutil/events.h"
#include "skipped/store.h"

namespace orlank::agent {

// The total is fixed at 4, so n runs from 1 to 4, and a step added to RunManifestWithPrepared
// needs the total raised with it.
void EmitManifestStep(const core::ContextPtr& ctx, const EventSink& events, int n, const progress::Stage& stage,
                      const char* message) {
  progress::Payload p;
  p.stage = stage;
  p.step = n;
  p.steps = 4;
  p.message = message;
  events.Progress(ctx, p);
}

// An empty path means there is no file to remove. The result of the removal is dropped because a
// destructor cannot report it.
TempManifestRemover::~TempManifestRemover() {
  if (!path.empty()) (void)core::RemoveFile(path);
}

core::Result<std::string> UploadManifestFile(const core::ContextPtr& ctx, std::string url, const std::string& path,
                                             const Renewal& renew, const ManifestOptions& opts) {
  // The put callback holds ctx, path and opts by reference, so run must not be kept beyond this
  // call.
  UploadRun run{.policy = kManifestPolicy,
                .put = [&](const std::string& u) { return upload::PutFile(ctx, u, path, kManifestContentType, opts.put); },
                .renew = renew,
                .sleep = opts.sleep,
                .attrs = {},
                .log = logging::ManagerLogger()};
  // The caller's attempts and retry unit replace those of kManifestPolicy; the rest of the policy
  // stands.
  run.policy.attempts = opts.maxAttempts;
  run.policy.unit = opts.retryUnit;
  return RunUpload(ctx, std::move(url), run);
}

// Logs and stores the folders the manifest does not cover. A failure to store them is ignored, so
// it cannot stop the upload.
void RecordLeftOutFolders(const schema::Manifest& m, const std::string& tenantID) {
  if (m.leftOut.empty()) return;
  std::vector<skipped::Item> items;
  for (const auto& f : m.leftOut) {
    logging::ManagerLogger().Warn("client folder left out of the manifest", {{"folder", f.name}, {"reason", f.reason}});
    // The folder is left out as a whole, so "." takes the place of a path inside it.
    items.push_back(skipped::Item{f.name, ".", f.reason, tenantID});
  }
  (void)skipped::Append(items);
}

ManifestRunResult RunManifestWithPrepared(const core::ContextPtr& ctx, const EventSink& events,
                                          InstructionClient* client,
                                          const std::string& agentID, uploadurls::UploadURLProvider* provider,
                                          const std::string& sourcePath, const std::string& tenantID,
                                          int64_t intermediaryDepth, schema::ManifestPtr prepared,
                                          const ManifestOptions& opts) {
  ManifestRunResult out;
  // These two checks return before the first progress step and without the fail helper, so the
  // service is not told of them.
  if (sourcePath.empty()) {
    out.err = core::Error(kErrSourcePathNotSet);
    return out;
  }
  if (tenantID.empty()) {
    out.err = core::Error(kErrTenantIDNotSet);
    return out;
  }
  // Without a client or an agent ID the manifest is still built and uploaded, but no status goes
  // out. The patch helper dereferences client unchecked, so it may be called only when this is
  // true.
  const bool tellService = client != nullptr && !agentID.empty();
  auto log = logging::ManagerLogger();
  auto patch = [&](const std::string& status, const std::string& message, const std::string& key) {
    serviceapi::PatchAgentRequest req{status, message, key};
    return client->PatchAgent(ctx, agentID, req);
  };
  // The service's answer to the failure is what comes next.
  auto fail = [&](const char* line, std::vector<logging::Attr> attrs, const std::string& prefix,
                  const core::Error& err) {
    auto next = HandOverFailure(ctx, events, tellService ? client : nullptr, agentID, log, line, std::move(attrs),
                                prefix, err);
    // When the handover itself fails, next keeps its default; err is set either way and carries
    // the original failure.
    if (next) out.next = std::move(*next);
    out.err = err;
    return out;
  };

  EmitManifestStep(ctx, events, 1, progress::kStagePrepare, "Preparing manifest");
  if (prepared) {
    out.manifest = std::move(prepared);
  } else {
    // A missing generator becomes an ordinary error result, so it takes the same failure path as a
    // generator that ran and failed.
    auto gen = opts.generate ? opts.generate(sourcePath, tenantID, static_cast<int>(intermediaryDepth), nullptr)
                             : core::Result<schema::Manifest>(core::Fail("manifest generator not set"));
    if (!gen) return fail("manifest generation failed", {{"sourcePath", sourcePath}}, "manifest error: ", gen.error());
    out.manifest = std::make_shared<const schema::Manifest>(std::move(*gen));
  }

  RecordLeftOutFolders(*out.manifest, tenantID);

  EmitManifestStep(ctx, events, 2, progress::kStagePresign, "Requesting upload URL");
  // Serves twice: for the first URL here and as the renewal callback of the upload, so both ask
  // for the same file name and upload type.
  auto presign = [&] {
    return Presign(ctx, provider, kErrPresignProviderNotInitialized, kManifestFileName, serviceapi::UploadTypeManifest);
  };
  auto url = presign();
  if (!url) return fail("manifest presign error", {}, "presign error: ", url.error());

  EmitManifestStep(ctx, events, 3, progress::kStageUpload, "Uploading manifest");
  // The file is written only once a URL is there, so a failed presign leaves nothing on disk.
  auto file = manifestio::WriteTempManifest(out.manifest.get(), opts.tempDir);
  if (!file) return fail("manifest encode error", {}, "manifest encode error: ", file.error());
  // Declared right after the write so that each return below removes the file, and in this scope
  // so that the file outlasts the upload and its retries.
  TempManifestRemover cleanup{file->path};

  auto stored = UploadManifestFile(ctx, *url, file->path, presign, opts);
  if (!stored) return fail("manifest upload failed", {}, "upload error: ", stored.error());

  // The key comes from the URL the upload gave back, not from the first one, since a renewal may
  // have replaced it.
  const std::string key = ParseUploadKeyFromPresignURL(*stored);
  if (!tellService) {
    EmitManifestStep(ctx, events, 4, progress::kStageFinalize, "Notifying server of completion");
    return out;
  }
  (void)patch(std::string(serviceapi::PatchStatusUploaded), "", key);
  // Sent after the uploaded status, which carries the key. Only this answer becomes the next
  // instruction; if the update fails, next keeps its default and err stays unset.
  auto done = patch(std::string(serviceapi::PatchStatusCompleted), "", "");
  if (done) out.next = std::move(*done);
  EmitManifestStep(ctx, events, 4, progress::kStageFinalize, "Notifying server of completion");
  return out;
}

FolderManifestRunner::FolderManifestRunner(std::shared_ptr<InstructionClient> client,
                                           std::shared_ptr<uploadurls::UploadURLProvider> provider,
                                           std::shared_ptr<ManifestProvider> prepared, ManifestOptions opts,
                                           EventSink events)
    : client_(std::move(client)),
      provider_(std::move(provider)),
      prepared_(std::move(prepared)),
      opts_(std::move(opts)),
      events_(std::move(events)) {}

NextInstruction FolderManifestRunner::Run(const core::ContextPtr& ctx, const std::string& agentID,
                                          const std::string& tenantID, const std::string& sourcePath,
                                          int64_t intermediaryDepth) {
  // Checked here as well so that the missing value reaches the log and an agent error event; the
  // empty optional means there is no instruction to follow.
  if (sourcePath.empty() || tenantID.empty()) {
    logging::ManagerLogger().Error("manifest: missing sourcePath or tenantID",
                                   {{"sourcePath", sourcePath}, {"tenantID", tenantID}});
    events_.Emit(ctx, shellutil::kEventAgentError, {"manifest: missing sourcePath or tenantID"});
    return std::optional<Instruction>();
  }
  schema::ManifestPtr prepared;
  if (prepared_) {
    // When the provider has nothing ready, prepared stays null and the manifest is generated
    // during the run.
    if (auto m = prepared_->GetPreparedManifest(sourcePath, tenantID)) prepared = *m;
  }
  // Must be read before the call below, which moves prepared away and leaves it null.
  const bool wasPrepared = prepared != nullptr;
  auto r = RunManifestWithPrepared(ctx, events_, client_.get(), agentID, provider_.get(), sourcePath, tenantID,
                                   intermediaryDepth, std::move(prepared), opts_);
  // The provider hears only of a manifest it supplied itself, and only after a run without error.
  // The run's error goes no further than this, as the caller receives just the next instruction.
  if (wasPrepared && !r.err && prepared_) prepared_->ManifestUploaded(r.manifest);
  return std::move(r.next);
}

}  // namespace orlank::agent
