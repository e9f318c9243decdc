#include "agent/manifest.h"

#include "agent/coordinator.h"
#include "agent/events.h"
#include "agent/presigned_put.h"
#include "core/fs.h"
#include "http/status.h"
#include "logging/logger.h"
#include "manifestio/temp_manifest.h"
#include "progress/payload.h"
#include "shellutil/events.h"
#include "skipped/store.h"

namespace orlank::agent {

void emitManifestStep(const core::ContextPtr& ctx, int n, const progress::Stage& stage, const char* message) {
  progress::Payload p;
  p.stage = stage;
  p.step = n;
  p.steps = 4;
  p.message = message;
  progress::Emit(ctx, p);
}

TempManifestRemover::~TempManifestRemover() {
  if (!path.empty()) (void)core::RemoveFile(path);
}

core::Result<std::string> putManifestWithRetry(const core::ContextPtr& ctx, std::string url, const std::string& path,
                                               const RenewURLFunc& renew, const ManifestOptions& opts) {
  std::optional<core::Error> failure;
  for (int n = 1; n <= opts.maxAttempts; ++n) {
    auto st = upload::PutFile(ctx, url, path, kManifestContentType, opts.put);
    if (st) return url;
    failure = st.error();
    auto status = http::StatusOf(st.error());
    if (!status) break;
    if (*status == 400 || *status == 403) {
      auto renewed = renew ? renew() : core::Result<std::string>(core::Fail(kErrEmptyPresignedURL));
      if (renewed) {
        url = std::move(*renewed);
        continue;
      }
    }
    if (*status < 500) break;
    (void)sleepWith(opts.sleep, ctx, cappedDoubling(opts.retryUnit, n - 1, opts.retryUnit * 1024));
    if (ctx && ctx->Done()) break;
  }
  if (!failure) return core::Fail("manifest upload: no attempt made");
  return core::Fail(*failure);
}

void recordLeftOutFolders(const schema::Manifest& m, const std::string& tenantID) {
  if (m.LeftOut.empty()) return;
  std::vector<skipped::Item> items;
  for (const auto& f : m.LeftOut) {
    packageLogger().Warn("client folder left out of the manifest", {{"folder", f.Name}, {"reason", f.Reason}});
    items.push_back(skipped::Item{f.Name, ".", f.Reason, tenantID});
  }
  (void)skipped::Append(items);
}

ManifestRunResult RunManifestWithPrepared(const core::ContextPtr& ctx, InstructionClient* client,
                                          const std::string& agentID, cmecommon::UploadURLProvider* provider,
                                          const std::string& sourcePath, const std::string& tenantID,
                                          int64_t intermediaryDepth, schema::ManifestPtr prepared,
                                          const ManifestOptions& opts) {
  ManifestRunResult out;
  if (sourcePath.empty()) {
    out.err = core::Error(kErrSourcePathNotSet);
    return out;
  }
  if (tenantID.empty()) {
    out.err = core::Error(kErrTenantIDNotSet);
    return out;
  }
  const bool tellService = client != nullptr && !agentID.empty();
  auto log = packageLogger();
  auto patch = [&](const std::string& status, const std::string& message, const std::string& key) {
    authclient::PatchAgentRequest req{status, message, key};
    return client->PatchAgent(ctx, agentID, req);
  };
  // One failure, reported three ways.
  auto fail = [&](const char* line, std::vector<logging::Attr> attrs, const std::string& prefix,
                  const core::Error& err) {
    attrs.emplace_back("error", err);
    log.Error(line, std::move(attrs));
    emitEvent(ctx, shellutil::kEventAgentError, {prefix + err.Message()});
    if (tellService) (void)patch(std::string(authclient::PatchStatusError), err.Message(), "");
    out.err = err;
    return out;
  };

  emitManifestStep(ctx, 1, progress::kStagePrepare, "Preparing manifest");
  if (prepared) {
    out.manifest = std::move(prepared);
  } else {
    auto gen = opts.generate ? opts.generate(sourcePath, tenantID, static_cast<int>(intermediaryDepth), nullptr)
                             : core::Result<schema::Manifest>(core::Fail("manifest generator not set"));
    if (!gen) return fail("manifest generation failed", {{"sourcePath", sourcePath}}, "manifest error: ", gen.error());
    out.manifest = std::make_shared<const schema::Manifest>(std::move(*gen));
  }

  recordLeftOutFolders(*out.manifest, tenantID);

  emitManifestStep(ctx, 2, progress::kStagePresign, "Requesting upload URL");
  auto presign = [&]() -> core::Result<std::string> {
    if (provider == nullptr) return core::Fail(kErrPresignProviderNotInitialized);
    auto u = provider->GetURL(ctx, kManifestFileName, std::string(authclient::UploadTypeManifest));
    if (!u) return u;
    if (u->empty()) return core::Fail(kErrEmptyPresignedURL);
    return u;
  };
  auto url = presign();
  if (!url) return fail("manifest presign error", {}, "presign error: ", url.error());

  emitManifestStep(ctx, 3, progress::kStageUpload, "Uploading manifest");
  auto file = manifestio::WriteTempManifest(out.manifest.get(), opts.tempDir);
  if (!file) return fail("manifest encode error", {}, "manifest encode error: ", file.error());
  TempManifestRemover cleanup{file->path};

  auto stored = putManifestWithRetry(ctx, *url, file->path, presign, opts);
  if (!stored) return fail("manifest upload failed", {}, "upload error: ", stored.error());

  const std::string key = parseUploadKeyFromPresignURL(*stored);
  if (!tellService) {
    emitManifestStep(ctx, 4, progress::kStageFinalize, "Notifying server of completion");
    return out;
  }
  (void)patch(std::string(authclient::PatchStatusUploaded), "", key);
  auto done = patch(std::string(authclient::PatchStatusCompleted), "", "");
  if (!done.err) out.next = std::move(done.instruction);
  emitManifestStep(ctx, 4, progress::kStageFinalize, "Notifying server of completion");
  return out;
}

}  // namespace orlank::agent
