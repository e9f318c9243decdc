/*
 * Uploads the files of one drawer one after another and turns the service's answer to the closing
 * PATCH into the next instruction. Run lets checkDrawer pass the drawer before it lists anything,
 * then calls uploadFile for each listed path in order. Both helpers give back an empty optional to
 * go on, or a finished result that Run returns unchanged. Files left out during the listing are
 * gathered in a list local to Run, which feeds the register first and the skipped event later.
 */
#include "agent/cabinet_extract.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/events.h"
#include "agent/file_stream.h"
#include "agent/presigned_put.h"
#include "agent/service_id.h"
#include "core/path.h"
#include "extractors/cabinet/manifest.h"
#include "http/status.h"
#include "logging/logger.h"
#include "logging/manager.h"
#include "progress/payload.h"
#include "shellutil/events.h"
#include "skipped/store.h"

namespace orlank::agent {
namespace {

namespace cabinet = extractors::cabinet;

// One file counts as one step and as one part, so the same pair fills both: file 2 of 5 gives step
// 2/5 and part 2/5.
void emitDrawerProgress(const EventSink& events, const core::ContextPtr& ctx, const progress::Stage& stage, int i,
                        int n, const std::string& drawerID, std::string message) {
  progress::Payload p;
  p.stage = stage;
  p.step = i;
  p.steps = n;
  p.part = i;
  p.partTotal = n;
  p.message = std::move(message);
  p.extractID = drawerID;
  events.Progress(ctx, p);
}

}  // namespace

CabinetExtractPipeline::CabinetExtractPipeline(std::shared_ptr<InstructionClient> client,
                                               std::shared_ptr<uploadurls::UploadURLProvider> provider,
                                               std::string tenantID, ExtractOptions opts, EventSink events)
    : ExtractPipelineBase(std::move(client), std::move(provider), std::move(tenantID), std::move(opts),
                          std::move(events)) {}

NextInstruction CabinetExtractPipeline::Run(const core::ContextPtr& ctx, const std::string& agentID,
                                            const std::string& sourcePath, const Instruction& instruction) {
  auto log = logging::ManagerLogger();
  if (!instruction.extract || instruction.extract->id.empty()) {
    log.Error("dms extract: missing drawer ID");
    events_.Emit(ctx, shellutil::kEventAgentError, {"dms extract: missing drawer ID"});
    return core::Fail(kErrMissingDrawerID);
  }
  const std::string drawerID = instruction.extract->id;
  // Sent before the drawer is checked, so a refused drawer has a start event too.
  events_.Emit(ctx, kEventExtractStart, {core::Json(*instruction.extract)});
  // Only put together here; the listing reads through it after checkDrawer has let the ID pass.
  const std::string drawerPath = sourcePath + "/" + drawerID;
  // A filled optional ends the run even when the result inside holds no instruction, so the test
  // must stay on the outer optional.
  if (auto refused = checkDrawer(ctx, agentID, sourcePath, drawerID)) return std::move(*refused);

  // The extractor calls onSkip on this task during the listing; the drawer's
  // skips go to the register in one write when the listing ends (one
  // rewrite of the register per skipped file would cost minutes on a large
  // drawer).
  std::vector<skipped::Item> skippedList;
  cabinet::DrawerCallbacks callbacks;
  // Captures locals of Run by reference, so the callback must not be kept beyond this call.
  callbacks.onSkip = [&](const std::string& rel, const std::string& reason) {
    skipped::Item item{drawerID, rel, reason, tenantID_};
    skippedList.push_back(item);
    log.Warn("skipping file during dms extract", {{"drawer", drawerID}, {"path", rel}, {"reason", reason}});
  };
  // The result is tested only after the skips are written, so files skipped before a listing
  // failure still reach the register. A failed register write does not stop the upload.
  auto listed = cabinet::EnumerateDrawerFiles(cabinet::DrawerInfo{drawerID, drawerID, drawerPath}, &callbacks);
  (void)skipped::Append(skippedList);
  if (!listed) {
    return handOverFailure(ctx, agentID, log, "dms enumerate files failed", {{"drawer", drawerID}},
                           "dms enumerate error: ", listed.error());
  }
  const int count = static_cast<int>(listed->paths.size());

  if (count == 0) {
    if (!skippedList.empty()) events_.Emit(ctx, kEventExtractSkipped, {core::Json(skippedList)});
    emitDrawerProgress(events_, ctx, progress::kStageFinalize, 1, 1, drawerID,
                       "No files to upload for drawer " + drawerID);
    // A success that holds no instruction, not a failure: the run ends here without an error.
    if (!client_) return std::optional<Instruction>();
    auto done = patchAgent(ctx, agentID, serviceapi::PatchStatusCompleted);
    if (!done) log.Error("failed to patch agent as completed", {{"drawer", drawerID}, {"error", done.error()}});
    return done;
  }

  // Counts from 1 because i is shown in the progress texts; the path's index is therefore i - 1.
  for (int i = 1; i <= count; ++i) {
    // Looked at before each file, the first included. A null ctx counts as not cancelled, and a
    // done context that gives no error ends the run with kCanceled.
    if (ctx && ctx->Done()) return core::Fail(ctx->Err().value_or(core::Error(core::kCanceled)));
    // The first failure also skips the closing PATCH: if file 3 of 5 fails, files 1 and 2 stay
    // uploaded but the drawer is not patched as completed.
    if (auto failed = uploadFile(ctx, agentID, drawerID, i, count, listed->paths[static_cast<size_t>(i - 1)])) {
      return std::move(*failed);
    }
  }

  emitDrawerProgress(events_, ctx, progress::kStageFinalize, count, count, drawerID,
                     "Notifying server upload is complete");
  if (!client_) return std::optional<Instruction>();
  auto done = patchAgent(ctx, agentID, serviceapi::PatchStatusCompleted);
  if (!skippedList.empty()) events_.Emit(ctx, kEventExtractSkipped, {core::Json(skippedList)});
  // The drawer is announced as done only once the service has taken it.
  if (done || done.error().Is(kErrMalformedInstruction)) {
    // kErrMalformedInstruction counts as taken by the service: the drawer is announced, yet done
    // is still returned as that error. The error is read only when done holds no value.
    events_.ExtractCompleted(ctx, drawerID, count);
  } else {
    log.Error("failed to patch agent as completed", {{"drawer", drawerID}, {"error", done.error()}});
  }
  return done;
}

// Tests the ID as text first, then waits for the folder, then looks at links. The order matters:
// with cabinet "/cab", an ID of "../x" would make the path "/cab/../x", so the text test has to
// come before anything touches the disk.
std::optional<NextInstruction> CabinetExtractPipeline::checkDrawer(const core::ContextPtr& ctx,
                                                                   const std::string& agentID,
                                                                   const std::string& sourcePath,
                                                                   const std::string& drawerID) {
  auto log = logging::ManagerLogger();
  // Gives each refusal the same "dms extract: " prefix and hands it to the service; only the log
  // line, its attributes and the cause differ.
  auto refuse = [&](const char* line, std::vector<logging::Attr> attrs, const core::Error& err) {
    return handOverFailure(ctx, agentID, log, line, std::move(attrs), "dms extract: ", err);
  };
  const std::string drawerPath = sourcePath + "/" + drawerID;
  // The drawer ID comes from the service: nothing in the cabinet is read
  // until it is known to name one folder directly inside it.
  if (auto bad = CheckServiceID("drawer id", drawerID, IDShape::SingleName); !bad) {
    return refuse("dms drawer id refused", {{"drawer", drawerID}}, bad.error());
  }
  if (auto acc = WaitForFolderAccess(ctx, drawerPath, "dms extract", opts_.sleep); !acc) {
    return refuse("dms drawer not accessible", {{"drawer", drawerID}, {"path", drawerPath}}, acc.error());
  }
  if (auto inside = CheckResolvedInside(sourcePath, drawerID, "drawer leads outside the cabinet folder"); !inside) {
    return refuse("dms drawer id refused", {{"drawer", drawerID}}, inside.error());
  }
  // Needed besides the test above: a drawer that links to another folder of the same cabinet still
  // resolves inside it, and is refused only here.
  if (auto link = CheckNoLinkOnTheWay(sourcePath, drawerID, "drawer is a symbolic link"); !link) {
    return refuse("dms drawer id refused", {{"drawer", drawerID}}, link.error());
  }
  return std::nullopt;
}

std::optional<NextInstruction> CabinetExtractPipeline::uploadFile(const core::ContextPtr& ctx,
                                                                  const std::string& agentID,
                                                                  const std::string& drawerID, int i, int count,
                                                                  const std::string& path) {
  auto log = logging::ManagerLogger();
  const std::string name = core::BaseName(path);
  emitDrawerProgress(events_, ctx, progress::kStagePresign, i, count, drawerID,
                     fmt::format("Requesting upload URL ({} of {})", i, count));
  // Tested ahead of Presign, which is given the same sentinel: a missing provider is returned as
  // the run's own error, while a failure from Presign is handed to the service.
  if (!provider_) {
    log.Error("dms presign provider not initialized", {{"drawer", drawerID}});
    events_.Emit(ctx, shellutil::kEventAgentError, {"dms presign provider not initialized"});
    return NextInstruction(core::Fail(kErrCabinetPresignProviderNotInitialized));
  }
  // Serves both the first request and run.renew, so a renewed URL is asked for under the same name
  // and upload type.
  auto presign = [&] {
    return Presign(ctx, provider_.get(), kErrCabinetPresignProviderNotInitialized, name,
                   serviceapi::UploadTypeCabinet);
  };
  auto url = presign();
  if (!url) {
    return handOverFailure(ctx, agentID, log, "dms presign error", {{"drawer", drawerID}, {"file", name}},
                           "dms presign error: ", url.error());
  }
  emitDrawerProgress(events_, ctx, progress::kStageUpload, i, count, drawerID,
                     fmt::format("Uploading {} ({} of {})", name, i, count));
  // The callables refer to locals of this call, so run must not outlive it. The put callable takes
  // the URL as its argument instead of using *url, because a renewal changes the URL between
  // attempts.
  UploadRun run{.policy = kCabinetFilePolicy,
                .put = [&](const std::string& u) {
                  return PutFileToPresignedURL(ctx, u, path, kCabinetContentType, i, count, drawerID, opts_.put);
                },
                .renew = presign,
                .sleep = opts_.sleep,
                .attrs = {{"file", name}, {"drawer", drawerID}},
                .log = log};
  // The options replace the policy's attempts and unit, and must do so before RunUpload reads
  // them; the rest of kCabinetFilePolicy stays as it is.
  run.policy.attempts = opts_.maxAttempts;
  run.policy.unit = opts_.retryUnit;
  auto stored = RunUpload(ctx, *url, run);
  if (!stored) {
    return handOverFailure(ctx, agentID, log, "dms upload failed after all retries",
                           {{"drawer", drawerID}, {"file", name}}, "dms upload error: ", stored.error());
  }
  // The key is read from *stored, not *url, since after a renewal the file lies at the newer URL.
  // The PATCH's result is dropped: a failed "uploaded" does not stop the files that follow.
  if (client_) {
    (void)patchAgent(ctx, agentID, serviceapi::PatchStatusUploaded, "", ParseUploadKeyFromPresignURL(*stored));
  }
  return std::nullopt;
}

}  // namespace orlank::agent
