/*
 * Builds a cabinet's component manifest, uploads it from a temporary file and reports the end to
 * the service. Run goes straight through four steps, each needing the result of those before it; a
 * step that fails leaves through the local fail, whose result becomes the run's.
 * WriteTempComponentManifest hands over just a path, so from then on Run has to see to the file's
 * removal.
 */
#include "agent/cabinet_manifest.h"

#include "agent/events.h"
#include "agent/presigned_put.h"
#include "core/fs.h"
#include "logging/logger.h"
#include "logging/manager.h"
#include "manifestio/temp_manifest.h"
#include "progress/payload.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

namespace cabinet = extractors::cabinet;

}  // namespace

core::Result<std::string> WriteTempComponentManifest(const cabinet::ComponentManifest* m, const std::string& dir) {
  if (m == nullptr) return core::Fail(manifestio::kErrManifestNil);
  auto file = manifestio::WriteTempDocument(kCabinetManifestPattern, cabinet::EncodeComponentManifest(*m), dir);
  if (!file) return core::Fail(file.error());
  return file->path;
}

CabinetManifestRunner::CabinetManifestRunner(std::shared_ptr<InstructionClient> client,
                                     std::shared_ptr<uploadurls::UploadURLProvider> provider, ManifestOptions opts,
                                     EventSink events)
    : client_(std::move(client)), provider_(std::move(provider)), opts_(std::move(opts)), events_(std::move(events)) {}

NextInstruction CabinetManifestRunner::Run(const core::ContextPtr& ctx, const std::string& agentID,
                                       const std::string& tenantID, const std::string& sourcePath, int64_t) {
  if (sourcePath.empty()) return core::Fail(kErrSourcePathNotSet);
  if (tenantID.empty()) return core::Fail(kErrTenantIDNotSet);
  // A client without an agent ID counts as no client: fail then passes null on, and the closing
  // PATCH calls are left out.
  const bool tellService = client_ != nullptr && !agentID.empty();
  auto log = logging::ManagerLogger();
  // Uses client_ without a null test, so it may be called only where tellService is true.
  auto patch = [&](std::string_view status, const std::string& message, const std::string& key) {
    return client_->PatchAgent(ctx, agentID, serviceapi::PatchAgentRequest{std::string(status), message, key});
  };
  // Reported; the service's answer is what comes next.
  auto fail = [&](const char* line, std::vector<logging::Attr> attrs, const std::string& prefix,
                  const core::Error& err) {
    return HandOverFailure(ctx, events_, tellService ? client_.get() : nullptr, agentID, log, line, std::move(attrs),
                           prefix, err);
  };

  EmitManifestStep(ctx, events_, 1, progress::kStagePrepare, "Scanning drawers");
  auto manifest = cabinet::GenerateComponentManifestWithCallbacks(sourcePath, tenantID, nullptr);
  if (!manifest) {
    return fail("dms manifest generation failed", {{"sourcePath", sourcePath}}, "dms manifest error: ",
                manifest.error());
  }

  EmitManifestStep(ctx, events_, 2, progress::kStagePresign, "Requesting upload URL");
  // The provider may be null here; Presign is given the sentinel for that case, so it comes out as
  // a presign error through fail.
  auto presign = [&] {
    return Presign(ctx, provider_.get(), kErrPresignProviderNotInitialized, kManifestFileName,
                   serviceapi::UploadTypeManifest);
  };
  auto url = presign();
  if (!url) return fail("dms manifest presign error", {}, "presign error: ", url.error());

  EmitManifestStep(ctx, events_, 3, progress::kStageUpload, "Uploading manifest");
  // Written only once a URL is at hand, so a failed presign leaves no file to remove.
  auto file = WriteTempComponentManifest(&*manifest, opts_.tempDir);
  if (!file) return fail("dms manifest encode error", {}, "manifest encode error: ", file.error());
  // Has to stand after the test of file, which makes *file valid, and before the upload, so that
  // the return on a failed upload removes the file too.
  TempManifestRemover cleanup{*file};

  auto stored = UploadManifestFile(ctx, *url, *file, presign, opts_);
  if (!stored) return fail("dms manifest upload failed", {}, "upload error: ", stored.error());

  EmitManifestStep(ctx, events_, 4, progress::kStageFinalize, "Notifying server of completion");
  if (!tellService) return std::optional<Instruction>();
  (void)patch(serviceapi::PatchStatusUploaded, "", ParseUploadKeyFromPresignURL(*stored));
  // Sent even when the "uploaded" PATCH before it failed, as that result is dropped. Only this
  // answer can become the next instruction.
  auto done = patch(serviceapi::PatchStatusCompleted, "", "");
  if (!done) return std::optional<Instruction>();
  return std::move(*done);
}

}  // namespace orlank::agent
