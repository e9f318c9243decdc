#include "agent/extract_upload.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/chunk.h"
#include "agent/events.h"
#include "agent/service_id.h"
#include "core/fs.h"
#include "core/path.h"
#include "http/status.h"
#include "logging/manager.h"
#include "progress/payload.h"
#include "shellutil/events.h"
#include "skipped/store.h"

namespace orlank::agent {
namespace {

void emitProgress(const EventSink& events, const core::ContextPtr& ctx, const progress::Stage& stage, int part,
                  int total, const std::string& extractID, std::string message) {
  auto [step, steps] = extractStep(part, stage, total);
  progress::Payload p;
  p.stage = stage;
  p.step = step;
  p.steps = steps;
  p.part = part;
  p.partTotal = total;
  p.message = std::move(message);
  p.extractID = extractID;
  events.Progress(ctx, p);
}

}  // namespace

core::Status checkExtractID(const std::string& id) {
  return checkServiceID("extract id", id, IDShape::RelativePath);
}

core::Status checkExtractFolderInside(const std::string& sourcePath, const std::string& id) {
  if (auto inside = checkResolvedInside(sourcePath, id, "extract folder leads outside the source folder"); !inside) {
    return inside;
  }
  return checkNoLinkOnTheWay(sourcePath, id, "extract folder is reached through a symbolic link");
}

FolderExtractPipeline::FolderExtractPipeline(std::shared_ptr<InstructionClient> client,
                                             std::shared_ptr<cmecommon::UploadURLProvider> provider,
                                             std::string tenantID, ExtractOptions opts, EventSink events,
                                             std::function<void()> onActivity)
    : client_(std::move(client)),
      provider_(std::move(provider)),
      tenantID_(std::move(tenantID)),
      opts_(std::move(opts)),
      events_(std::move(events)),
      onActivity_(std::move(onActivity)) {
  opts_.put.events = events_;
}

core::Result<std::optional<Instruction>> FolderExtractPipeline::patchAgent(const core::ContextPtr& ctx,
                                                                           const std::string& agentID,
                                                                           const std::string& status,
                                                                           const std::string& message,
                                                                           const std::string& uploadKey) {
  return patchAgentWith(ctx, events_, client_.get(), agentID, status, message, uploadKey);
}

NextInstruction FolderExtractPipeline::handOverFailure(const core::ContextPtr& ctx, const std::string& agentID,
                                                       const char* line, std::vector<logging::Attr> attrs,
                                                       const std::string& prefix, const core::Error& err) {
  return HandOverFailure(ctx, events_, client_.get(), agentID, logging::ManagerLogger(), line, std::move(attrs), prefix,
                         err);
}

NextInstruction FolderExtractPipeline::Run(const core::ContextPtr& ctx, const std::string& agentID,
                                           const std::string& sourcePath, const Instruction& instruction) {
  const ExtractOptions& opts = opts_;
  const std::string& tenantID = tenantID_;
  if (!instruction.Extract || instruction.Extract->ID.empty()) {
    logging::ManagerLogger().Error("extract: missing target folder name");
    events_.Emit(ctx, shellutil::kEventAgentError, {"extract: missing target folder name"});
    return core::Fail("extract: missing target folder name");
  }
  const std::string extractID = instruction.Extract->ID;
  events_.Emit(ctx, kEventExtractStart, {core::Json(*instruction.Extract)});

  // A failure the service is told of: it answers with what comes next, and
  // the run goes on with that (no error), even when that PATCH fails.
  auto handOver = [&](const char* line, std::vector<logging::Attr> attrs, const std::string& prefix,
                      const core::Error& err) {
    return handOverFailure(ctx, agentID, line, std::move(attrs), prefix, err);
  };

  // The ID comes from the service: nothing below the source folder is read
  // until it is known to name a folder inside it.
  if (auto bad = checkExtractID(extractID); !bad) {
    return handOver("extract id refused", {}, "extract: ", bad.error());
  }
  const std::string folderPath = sourcePath + "/" + extractID;

  if (auto acc = waitForFolderAccess(ctx, folderPath, "extract", opts.sleep); !acc) {
    return handOver("extract folder not accessible", {{"extract", extractID}, {"path", folderPath}}, "extract: ",
                    acc.error());
  }
  if (auto inside = checkExtractFolderInside(sourcePath, extractID); !inside) {
    return handOver("extract id refused", {}, "extract: ", inside.error());
  }

  auto stats = gatherFolderStats(sourcePath, extractID);
  if (!stats) {
    if (auto p = unreachablePath(stats.error())) {
      events_.Emit(ctx, shellutil::kEventSourceDisconnected, {*p});
      return core::Fail(stats.error());
    }
    if (!isSourceReachable(folderPath)) {
      events_.Emit(ctx, shellutil::kEventSourceDisconnected, {folderPath});
      return core::Fail(sourceUnreachableError(folderPath));
    }
    return handOver("failed to list files in folder", {{"extract", extractID}}, "list files error: ",
                    stats.error());
  }
  const int64_t files = stats->files;

  // The over-size files are known from the count: room for them at once, so
  // a folder of many skips does not grow the list step by step.
  std::vector<skipped::Item> skippedList;
  skippedList.reserve(std::max<size_t>(16, static_cast<size_t>(stats->oversize)));
  // Skips go to the register in one write per part, at the part boundary
  // (when the part's future has delivered, so the building task is not
  // adding to the list): one rewrite of the register per skipped file would
  // cost minutes on a folder of many skipped files. Skips found since the
  // last boundary are lost in a crash; the service hands the extract out
  // again and they are found again.
  size_t recorded = 0;
  auto recordSkips = [&] {
    if (recorded == skippedList.size()) return;
    if (recorded == 0) {
      recorded = skippedList.size();
      (void)skipped::Append(skippedList);
      return;
    }
    std::vector<skipped::Item> batch(skippedList.begin() + static_cast<std::ptrdiff_t>(recorded), skippedList.end());
    recorded = skippedList.size();
    (void)skipped::Append(batch);
  };
  // The list goes into the event's one argument by move: a braced list of
  // arguments would copy the whole array, thousands of items for a folder
  // of skips.
  auto announceSkips = [&] {
    if (skippedList.empty()) return;
    shellutil::EventArgs args;
    args.push_back(core::Json(skippedList));
    events_.Emit(ctx, kEventExtractSkipped, args);
  };
  // PATCH "completed". The folder is announced as done only once the service
  // has taken it: an answer that cannot be read as an instruction still says so.
  auto patchCompleted = [&]() -> NextInstruction {
    auto done = patchAgent(ctx, agentID, std::string(authclient::PatchStatusCompleted), "", "");
    if (done || done.error().Is(kErrMalformedInstruction)) {
      events_.ExtractCompleted(ctx, extractID, files);
    } else {
      logging::ManagerLogger().Error("failed to patch agent as completed", {{"extract", extractID}, {"error", done.error()}});
    }
    return done;
  };
  // Finishes a folder with nothing to upload: the skipped files (when any),
  // the "No files" step, PATCH "completed", "agent:extract:completed".
  auto finishEmpty = [&]() -> NextInstruction {
    recordSkips();
    announceSkips();
    emitProgress(events_, ctx, progress::kStageFinalize, 1, 1, extractID, "No files to upload for " + extractID);
    if (!client_) return std::optional<Instruction>();
    auto done = patchCompleted();
    if (onActivity_) onActivity_();
    return done;
  };
  if (files == 0) {
    // The service counted files here; a folder that yields none is said so,
    // not finished as a silent 0.
    if (const int64_t expected = instruction.Extract->Files; expected > 0) {
      const std::string reason = fmt::format("folder holds no files although the service counted {}", expected);
      logging::ManagerLogger().Warn("extract folder holds no files", {{"extract", extractID}, {"expected", expected}});
      skippedList.push_back(skipped::Item{extractID, ".", reason, tenantID});
    }
    return finishEmpty();
  }

  // The count's listing feeds the part stream, so a folder that fits in it
  // is walked once.
  auto opened = opts.openBuilder ? opts.openBuilder(sourcePath, extractID)
                                 : streamingChunkBuilder::Open(sourcePath, extractID, std::move(stats->listing));
  if (!opened) {
    return handOver("chunk builder error", {{"extract", extractID}}, "chunk builder error: ", opened.error());
  }
  std::unique_ptr<streamingChunkBuilder> builder = std::move(*opened);
  std::unique_ptr<chunkFuture> ahead;
  // On every way out: the stream stops and a part built ahead is deleted.
  struct Cleanup {
    std::unique_ptr<streamingChunkBuilder>& b;
    std::unique_ptr<chunkFuture>& f;
    ~Cleanup() {
      b->Close();
      drainChunkFuture(f);
    }
  } cleanup{builder, ahead};

  // Runs on the part-building task; the flow reads the list only after the
  // last future has delivered.
  builder->SetOnSkip([&skippedList, extractID, tenantID](const std::string& rel, const std::string& reason) {
    skippedList.push_back(skipped::Item{extractID, rel, reason, tenantID});
    logging::ManagerLogger().Warn("skipping file during extract", {{"extract", extractID}, {"path", rel}, {"reason", reason}});
  });

  const int64_t budget = opts.partBudget;
  int64_t estimate = (stats->bytes + kEntryOverhead * files + budget - 1) / budget;
  int parts = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(files, estimate)));
  emitProgress(events_, ctx, progress::kStagePrepare, 1, parts, extractID, "Preparing next folder (" + extractID + ")");

  // A failed part: its file goes; a vanished source is announced, anything
  // else reported as a zip error.
  auto packFailure = [&](const chunkFutureResult& r, int part) -> NextInstruction {
    if (!r.zipPath.empty()) (void)core::RemoveFile(r.zipPath);
    // A stopped run is no failure to report: the packing ended because it was told to.
    if (ctx->Done()) {
      logging::ManagerLogger().Info("extract stopped while packing", {{"extract", extractID}, {"part", part}});
      return core::Fail(*r.err);
    }
    if (auto p = unreachablePath(*r.err)) {
      events_.Emit(ctx, shellutil::kEventSourceDisconnected, {*p});
      return core::Fail(*r.err);
    }
    std::vector<logging::Attr> attrs{{"extract", extractID}};
    if (part > 1) attrs.emplace_back("part", part);
    return handOver("zip error", std::move(attrs), "zip error: ", *r.err);
  };

  ahead = startChunkFuture(ctx, events_, builder.get(), extractID, 1, parts, budget, opts.tempDir);
  chunkFutureResult current = ahead->get();
  ahead.reset();
  recordSkips();
  if (current.err) {
    // Every counted file was left out (over the size limit, or gone since the
    // count): the folder is finished like an empty one.
    if (current.err->Is(kErrEndOfStream)) return finishEmpty();
    return packFailure(current, 1);
  }
  ahead = startChunkFuture(ctx, events_, builder.get(), extractID, 2, parts, budget, opts.tempDir);
  for (int k = 1;; ++k) {
    parts = std::max(parts, k);
    if (auto failed = uploadPart(ctx, agentID, extractID, k, parts, current.zipPath)) return std::move(*failed);
    chunkFutureResult next = ahead->get();
    ahead.reset();
    recordSkips();
    if (next.err && next.err->Is(kErrEndOfStream)) break;
    if (next.err) return packFailure(next, k + 1);
    parts = std::max(parts, k + 1);
    ahead = startChunkFuture(ctx, events_, builder.get(), extractID, k + 2, parts, budget, opts.tempDir);
    current = std::move(next);
  }

  if (!client_) return std::optional<Instruction>();
  emitProgress(events_, ctx, progress::kStageFinalize, parts, parts, extractID, "Notifying server upload is complete");
  auto done = patchCompleted();
  announceSkips();
  if (onActivity_) onActivity_();
  return done;
}

std::optional<NextInstruction> FolderExtractPipeline::uploadPart(const core::ContextPtr& ctx,
                                                                 const std::string& agentID,
                                                                 const std::string& extractID, int part,
                                                                 int partTotal, const std::string& zipPath) {
  struct Remove {
    const std::string& path;
    ~Remove() { (void)core::RemoveFile(path); }
  } remove{zipPath};
  const ExtractOptions& opts = opts_;
  if (!provider_) {
    logging::ManagerLogger().Error("presign provider not initialized", {{"extract", extractID}});
    events_.Emit(ctx, shellutil::kEventAgentError, {"presign provider not initialized"});
    return NextInstruction(core::Fail("presign provider not initialized"));
  }
  const int total = std::max(partTotal, part);
  emitProgress(events_, ctx, progress::kStagePresign, part, total, extractID,
               fmt::format("Requesting upload URL ({} of {})", part, total));
  const std::string name = core::BaseName(zipPath);
  auto presign = [&] {
    return Presign(ctx, provider_.get(), kErrPresignProviderNotInitialized, name, authclient::UploadTypePackage);
  };
  auto url = presign();
  if (!url) {
    return handOverFailure(ctx, agentID, "presign error", {{"extract", extractID}}, "presign error: ", url.error());
  }
  emitProgress(events_, ctx, progress::kStageUpload, part, total, extractID,
               fmt::format("Uploading extract ({} of {})", part, total));
  UploadRun run{.policy = kZipPartPolicy,
                .put = [&](const std::string& u) {
                  return putFileToPresignedURL(ctx, u, zipPath, kPartContentType, part, total, extractID, opts.put);
                },
                .renew = presign,
                .sleep = opts.sleep,
                .attrs = {{"part", part}, {"parts", total}, {"extract", extractID}},
                .log = logging::ManagerLogger()};
  run.policy.attempts = opts.maxAttempts;
  run.policy.unit = opts.retryUnit;
  auto stored = RunUpload(ctx, *url, run);
  if (!stored) {
    std::vector<logging::Attr> attrs{{"extract", extractID}, {"part", part}, {"parts", total}};
    return handOverFailure(ctx, agentID, "upload failed after all retries", std::move(attrs), "upload error: ",
                           stored.error());
  }
  (void)patchAgent(ctx, agentID, std::string(authclient::PatchStatusUploaded), "",
                   parseUploadKeyFromPresignURL(*stored));
  return std::nullopt;
}
}  // namespace orlank::agent
