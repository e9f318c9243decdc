/*
 * Packs a zip part in the background and hands its outcome to whoever waits for it.
 * StartChunkFuture runs the packing on the future's own task, which fills a promise; Get blocks on
 * the other end, and DrainChunkFuture does the same for a part that is to be discarded. Progress
 * is thinned out before it reaches the sink.
 */
#include "agent/chunk.h"

#include <algorithm>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/path.h"
#include "progress/payload.h"

namespace orlank::agent {

ChunkFutureResult ChunkFuture::Get() {
  // std::future::get leaves the future invalid, so a second Get also reports end of stream.
  if (!result.valid()) return ChunkFutureResult{"", 0, core::Error(kErrEndOfStream)};
  return result.get();
}

std::pair<int, int> ExtractStep(int part, std::string_view stage, int partTotal) {
  // Part 2 of 3 as "upload" is step 6 of 10; "presign" gives 5, "finalize" 10, and any other stage
  // counts as zip, 4.
  const int steps = 3 * std::max(partTotal, 1) + 1;
  const int base = 3 * std::max(part, 1);
  int step = base - 2;
  if (stage == "presign") step = base - 1;
  else if (stage == "upload") step = base;
  else if (stage == "finalize") step = steps;
  // Matters when part exceeds partTotal: part 3 of 1 as zip would be step 7 of 4 and is held at 4.
  step = std::max(std::min(step, steps), 1);
  return {step, steps};
}

std::unique_ptr<ChunkFuture> StartChunkFuture(const core::ContextPtr& ctx, const EventSink& events,
                                              StreamingChunkBuilder* builder,
                                              const std::string& extractID, int part, int partTotal,
                                              int64_t budget, const std::string& tempDir) {
  auto f = std::make_unique<ChunkFuture>();
  f->part = part;
  if (part <= 0) return f;
  auto promise = std::make_shared<std::promise<ChunkFutureResult>>();
  f->result = promise->get_future();
  // Copies the arguments, because the caller's references may be gone while the task runs; of the
  // builder only the pointer is copied.
  auto pack = [=]() -> ChunkFutureResult {
    const int total = std::max(partTotal, part);
    const auto [step, steps] = ExtractStep(part, "zip", total);
    const std::string base = fmt::format("({} of {})", part, total);
    bool sent = false;
    core::TimePoint lastAt{};
    int64_t lastB = 0;
    auto onProgress = [&](int64_t b, int64_t t, const std::string& p) {
      const auto now = core::Clock::now();
      // An event is dropped only while both limits are unmet: 1 MiB after 200 ms goes out, 1 MiB
      // after 50 ms does not.
      if (sent && !(b == t && t > 0) && now - lastAt < kZipProgressEvery && b - lastB < kZipProgressBytes) return;
      progress::Payload pl;
      pl.stage = progress::kStageZip;
      pl.step = step;
      pl.steps = steps;
      pl.part = part;
      pl.partTotal = total;
      pl.message = base;
      if (!p.empty()) pl.message += " \u2014 " + core::BaseName(p);
      pl.extractID = extractID;
      pl.bytes = b;
      pl.total = t;
      if (ctx) events.Progress(ctx, pl);
      sent = true;
      lastAt = now;
      lastB = b;
    };
    auto r = builder->NextChunk(ctx, budget, onProgress, tempDir);
    if (!r) return ChunkFutureResult{"", 0, r.error()};
    return ChunkFutureResult{r->zipPath, r->rawBytes, std::nullopt};
  };
  f->task.Go(
      [promise, pack, part] {
        // The receiver always gets a value: an exception becomes the part's error.
        try {
          promise->set_value(pack());
        } catch (const std::exception& e) {
          promise->set_value(ChunkFutureResult{"", 0, core::Errorf("pack part {}: {}", part, e.what())});
        } catch (...) {
          promise->set_value(ChunkFutureResult{"", 0, core::Errorf("pack part {}: unknown exception", part)});
        }
      },
      "part builder");
  return f;
}

void DrainChunkFuture(std::unique_ptr<ChunkFuture>& f) {
  if (!f) return;
  // Blocks until the task has delivered. If the result was taken earlier, no path comes back and
  // that part's file stays.
  auto r = f->Get();
  if (!r.zipPath.empty()) (void)core::RemoveFile(r.zipPath);
  f.reset();
}

}  // namespace orlank::agent
