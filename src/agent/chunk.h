// Building zip parts ahead: the part after the one being uploaded is packed on
// a task of its own (a chunk future), with throttled "agent:progress" events
// of stage "zip".
//
// Owner: the extract flow. A future's task is, while it runs, the only user of
// its builder; the flow touches the builder again only after the future's
// result, or to close the stream on its way out. The builder must outlive
// every future started on it (DrainChunkFuture, Get() or the future's
// destructor, which joins its task, before it goes). The task packs on the
// run's context: once that ends, the packing stops before its next block and
// the future delivers the context's error.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/events.h"
#include "agent/file_stream.h"
#include "core/context.h"
#include "core/task_group.h"

namespace orlank::agent {

struct ChunkFutureResult {
  std::string zipPath;  // "" when none
  int64_t rawBytes = 0;
  std::optional<core::Error> err;  // kErrEndOfStream when the folder has no more files
};

struct ChunkFuture {
  int part = 0;
  std::future<ChunkFutureResult> result;  // not valid for part <= 0
  // The building task; the destructor joins it before the result goes.
  core::TaskGroup task;
  ~ChunkFuture() { task.Wait(); }
  // The value; a future without one (part <= 0) counts as end of stream.
  ChunkFutureResult Get();
};

// Zip progress: at most one event per 150 ms or 2 MiB packed, and the last one.
inline constexpr core::Duration kZipProgressEvery = std::chrono::milliseconds(150);
inline constexpr int64_t kZipProgressBytes = 2 * 1024 * 1024;

// Step numbering of extract progress: N parts are 3N+1 steps (zip, presign,
// upload per part, then one final step). Returns (step, steps).
std::pair<int, int> ExtractStep(int part, std::string_view stage, int partTotal);

// Packs part `part` (shown as "(part of max(partTotal, part))") on a new task;
// its progress goes to events.
std::unique_ptr<ChunkFuture> StartChunkFuture(const core::ContextPtr& ctx, const EventSink& events,
                                              StreamingChunkBuilder* builder,
                                              const std::string& extractID, int part, int partTotal,
                                              int64_t budget, const std::string& tempDir = "");
// Waits for the future and deletes the part file it names. Null: nothing.
void DrainChunkFuture(std::unique_ptr<ChunkFuture>& f);

}  // namespace orlank::agent
