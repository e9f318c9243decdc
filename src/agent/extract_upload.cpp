#include "agent/extract_upload.h"

#include <algorithm>
#include <expected>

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
  auto [step, steps] = ExtractStep(part, stage, total);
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

core::Status CheckExtractID(const std::string& id) {
  return CheckServiceID("extract id", id, IDShape::RelativePath);
}

core::Status CheckExtractFolderInside(const std::string& sourcePath, const std::string& id) {
  if (auto inside = CheckResolvedInside(sourcePath, id, "extract folder leads outside the source folder"); !inside) {
    return inside;
  }
  return CheckNoLinkOnTheWay(sourcePath, id, "extract folder is reached through a symbolic link");
}

FolderExtractPipeline::FolderExtractPipeline(std::shared_ptr<InstructionClient> client,
                                             std::shared_ptr<uploadurls::UploadURLProvider> provider,
                                             std::string tenantID, ExtractOptions opts, EventSink events,
                                             std::function<void()> onActivity)
    : ExtractPipelineBase(std::move(client), std::move(provider), std::move(tenantID), std::move(opts),
                          std::move(events)),
      onActivity_(std::move(onActivity)) {}

// The skipped files of one folder. They go to the register in one write per
// part, at the part boundary (when the part's future has delivered, so the
// building task is not adding to the list): one rewrite of the register per
// skipped file would cost minutes on a folder of many skipped files. Skips
// found since the last boundary are lost in a crash; the service hands the
// extract out again and they are found again.
class FolderSkips {
 public:
  // oversize: the files the count already knows are skipped, room for them at
  // once, so a folder of many skips does not grow the list step by step.
  explicit FolderSkips(int64_t oversize) {
    items_.reserve(std::max<size_t>(16, static_cast<size_t>(std::max<int64_t>(0, oversize))));
  }

  void Add(skipped::Item item) { items_.push_back(std::move(item)); }

  // Writes the skips found since the last call to the register.
  void Record() {
    if (recorded_ == items_.size()) return;
    if (recorded_ == 0) {
      recorded_ = items_.size();
      (void)skipped::Append(items_);
      return;
    }
    std::vector<skipped::Item> batch(items_.begin() + static_cast<std::ptrdiff_t>(recorded_), items_.end());
    recorded_ = items_.size();
    (void)skipped::Append(batch);
  }

  // "agent:extract:skipped" with every skip, when any. The list goes into the
  // event's one argument by move: a braced list of arguments would copy the
  // whole array, thousands of items for a folder of skips.
  void Announce(const EventSink& events, const core::ContextPtr& ctx) const {
    if (items_.empty()) return;
    shellutil::EventArgs args;
    args.push_back(core::Json(items_));
    events.Emit(ctx, kEventExtractSkipped, args);
  }

 private:
  std::vector<skipped::Item> items_;
  size_t recorded_ = 0;
};

NextInstruction FolderExtractPipeline::Run(const core::ContextPtr& ctx, const std::string& agentID,
                                           const std::string& sourcePath, const Instruction& instruction) {
  if (!instruction.extract || instruction.extract->id.empty()) {
    logging::ManagerLogger().Error("extract: missing target folder name");
    events_.Emit(ctx, shellutil::kEventAgentError, {"extract: missing target folder name"});
    return core::Fail("extract: missing target folder name");
  }
  const std::string extractID = instruction.extract->id;
  events_.Emit(ctx, kEventExtractStart, {core::Json(*instruction.extract)});

  auto stats = checkFolder(ctx, agentID, sourcePath, extractID);
  if (!stats) return std::move(stats.error());
  const int64_t files = stats->files;
  FolderSkips skips(stats->oversize);
  if (files == 0) {
    // The service counted files here; a folder that yields none is said so,
    // not finished as a silent 0.
    if (const int64_t expected = instruction.extract->files; expected > 0) {
      const std::string reason = fmt::format("folder holds no files although the service counted {}", expected);
      logging::ManagerLogger().Warn("extract folder holds no files", {{"extract", extractID}, {"expected", expected}});
      skips.Add(skipped::Item{extractID, ".", reason, tenantID_});
    }
    return finishEmpty(ctx, agentID, extractID, files, skips);
  }

  // The count's listing feeds the part stream, so a folder that fits in it
  // is walked once.
  auto opened = opts_.openBuilder ? opts_.openBuilder(sourcePath, extractID)
                                  : StreamingChunkBuilder::Open(sourcePath, extractID, std::move(stats->listing));
  if (!opened) {
    return handOverFailure(ctx, agentID, logging::ManagerLogger(), "chunk builder error", {{"extract", extractID}},
                           "chunk builder error: ", opened.error());
  }
  std::unique_ptr<StreamingChunkBuilder> builder = std::move(*opened);
  // Runs on the part-building task; the flow reads the list only after the
  // last future has delivered.
  builder->SetOnSkip([&skips, extractID, tenantID = tenantID_](const std::string& rel, const std::string& reason) {
    skips.Add(skipped::Item{extractID, rel, reason, tenantID});
    logging::ManagerLogger().Warn("skipping file during extract",
                                  {{"extract", extractID}, {"path", rel}, {"reason", reason}});
  });
  const int64_t budget = opts_.partBudget;
  const int64_t estimate = (stats->bytes + kEntryOverhead * files + budget - 1) / budget;
  const int parts = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(files, estimate)));
  emitProgress(events_, ctx, progress::kStagePrepare, 1, parts, extractID, "Preparing next folder (" + extractID + ")");
  return packAndUpload(ctx, agentID, extractID, files, *builder, parts, skips);
}

std::expected<FolderStats, NextInstruction> FolderExtractPipeline::checkFolder(const core::ContextPtr& ctx,
                                                                               const std::string& agentID,
                                                                               const std::string& sourcePath,
                                                                               const std::string& extractID) {
  // A failure the service is told of: it answers with what comes next, and
  // the run goes on with that (no error), even when that PATCH fails.
  auto handOver = [&](const char* line, std::vector<logging::Attr> attrs, const std::string& prefix,
                      const core::Error& err) {
    return std::unexpected(
        handOverFailure(ctx, agentID, logging::ManagerLogger(), line, std::move(attrs), prefix, err));
  };
  auto end = [](const core::Error& err) { return std::unexpected(NextInstruction(core::Fail(err))); };

  // The ID comes from the service: nothing below the source folder is read
  // until it is known to name a folder inside it.
  if (auto bad = CheckExtractID(extractID); !bad) {
    return handOver("extract id refused", {}, "extract: ", bad.error());
  }
  const std::string folderPath = sourcePath + "/" + extractID;
  if (auto acc = WaitForFolderAccess(ctx, folderPath, "extract", opts_.sleep); !acc) {
    return handOver("extract folder not accessible", {{"extract", extractID}, {"path", folderPath}}, "extract: ",
                    acc.error());
  }
  if (auto inside = CheckExtractFolderInside(sourcePath, extractID); !inside) {
    return handOver("extract id refused", {}, "extract: ", inside.error());
  }
  auto stats = GatherFolderStats(sourcePath, extractID);
  if (stats) return std::move(*stats);
  if (auto p = UnreachablePath(stats.error())) {
    events_.Emit(ctx, shellutil::kEventSourceDisconnected, {*p});
    return end(stats.error());
  }
  if (!IsSourceReachable(folderPath)) {
    events_.Emit(ctx, shellutil::kEventSourceDisconnected, {folderPath});
    return end(SourceUnreachableError(folderPath));
  }
  return handOver("failed to list files in folder", {{"extract", extractID}}, "list files error: ", stats.error());
}

NextInstruction FolderExtractPipeline::packAndUpload(const core::ContextPtr& ctx, const std::string& agentID,
                                                     const std::string& extractID, int64_t files,
                                                     StreamingChunkBuilder& builder, int parts, FolderSkips& skips) {
  const int64_t budget = opts_.partBudget;
  std::unique_ptr<ChunkFuture> ahead;
  // On every way out: the stream stops and a part built ahead is deleted.
  struct Cleanup {
    StreamingChunkBuilder& b;
    std::unique_ptr<ChunkFuture>& f;
    ~Cleanup() {
      b.Close();
      DrainChunkFuture(f);
    }
  } cleanup{builder, ahead};

  ahead = StartChunkFuture(ctx, events_, &builder, extractID, 1, parts, budget, opts_.tempDir);
  ChunkFutureResult current = ahead->Get();
  ahead.reset();
  skips.Record();
  if (current.err) {
    // Every counted file was left out (over the size limit, or gone since the
    // count): the folder is finished like an empty one.
    if (current.err->Is(kErrEndOfStream)) return finishEmpty(ctx, agentID, extractID, files, skips);
    return packFailure(ctx, agentID, extractID, current, 1);
  }
  ahead = StartChunkFuture(ctx, events_, &builder, extractID, 2, parts, budget, opts_.tempDir);
  for (int k = 1;; ++k) {
    parts = std::max(parts, k);
    if (auto failed = uploadPart(ctx, agentID, extractID, k, parts, current.zipPath)) return std::move(*failed);
    ChunkFutureResult next = ahead->Get();
    ahead.reset();
    skips.Record();
    if (next.err && next.err->Is(kErrEndOfStream)) break;
    if (next.err) return packFailure(ctx, agentID, extractID, next, k + 1);
    parts = std::max(parts, k + 1);
    ahead = StartChunkFuture(ctx, events_, &builder, extractID, k + 2, parts, budget, opts_.tempDir);
    current = std::move(next);
  }

  if (!client_) return std::optional<Instruction>();
  emitProgress(events_, ctx, progress::kStageFinalize, parts, parts, extractID, "Notifying server upload is complete");
  auto done = patchCompleted(ctx, agentID, extractID, files);
  skips.Announce(events_, ctx);
  if (onActivity_) onActivity_();
  return done;
}

NextInstruction FolderExtractPipeline::packFailure(const core::ContextPtr& ctx, const std::string& agentID,
                                                   const std::string& extractID, const ChunkFutureResult& r,
                                                   int part) {
  if (!r.zipPath.empty()) (void)core::RemoveFile(r.zipPath);
  // A stopped run is no failure to report: the packing ended because it was told to.
  if (ctx->Done()) {
    logging::ManagerLogger().Info("extract stopped while packing", {{"extract", extractID}, {"part", part}});
    return core::Fail(*r.err);
  }
  if (auto p = UnreachablePath(*r.err)) {
    events_.Emit(ctx, shellutil::kEventSourceDisconnected, {*p});
    return core::Fail(*r.err);
  }
  std::vector<logging::Attr> attrs{{"extract", extractID}};
  if (part > 1) attrs.emplace_back("part", part);
  return handOverFailure(ctx, agentID, logging::ManagerLogger(), "zip error", std::move(attrs), "zip error: ",
                         *r.err);
}

NextInstruction FolderExtractPipeline::patchCompleted(const core::ContextPtr& ctx, const std::string& agentID,
                                                      const std::string& extractID, int64_t files) {
  // The folder is announced as done only once the service has taken it: an
  // answer that cannot be read as an instruction still says so.
  auto done = patchAgent(ctx, agentID, serviceapi::PatchStatusCompleted);
  if (done || done.error().Is(kErrMalformedInstruction)) {
    events_.ExtractCompleted(ctx, extractID, files);
  } else {
    logging::ManagerLogger().Error("failed to patch agent as completed",
                                   {{"extract", extractID}, {"error", done.error()}});
  }
  return done;
}

NextInstruction FolderExtractPipeline::finishEmpty(const core::ContextPtr& ctx, const std::string& agentID,
                                                   const std::string& extractID, int64_t files, FolderSkips& skips) {
  skips.Record();
  skips.Announce(events_, ctx);
  emitProgress(events_, ctx, progress::kStageFinalize, 1, 1, extractID, "No files to upload for " + extractID);
  if (!client_) return std::optional<Instruction>();
  auto done = patchCompleted(ctx, agentID, extractID, files);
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
    return Presign(ctx, provider_.get(), kErrPresignProviderNotInitialized, name, serviceapi::UploadTypePackage);
  };
  auto url = presign();
  if (!url) {
    return handOverFailure(ctx, agentID, logging::ManagerLogger(), "presign error", {{"extract", extractID}},
                           "presign error: ", url.error());
  }
  emitProgress(events_, ctx, progress::kStageUpload, part, total, extractID,
               fmt::format("Uploading extract ({} of {})", part, total));
  UploadRun run{.policy = kZipPartPolicy,
                .put = [&](const std::string& u) {
                  return PutFileToPresignedURL(ctx, u, zipPath, kPartContentType, part, total, extractID, opts.put);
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
    return handOverFailure(ctx, agentID, logging::ManagerLogger(), "upload failed after all retries",
                           std::move(attrs), "upload error: ", stored.error());
  }
  ReachUploadPoint(UploadPoint::Stored);
  (void)patchAgent(ctx, agentID, serviceapi::PatchStatusUploaded, "", ParseUploadKeyFromPresignURL(*stored));
  return std::nullopt;
}
}  // namespace orlank::agent
