// The upload speed limit, for bench/limit_upload.sh: N uploads of one file at
// once through PutFile, all drawing from the process's limiter.
//
//   orlank-bench-limit MBPS SECONDS FILE URL...
//
// MBPS 0 leaves the limit off. Each URL gets one upload of FILE, all started
// together; after SECONDS (0: when all have finished) the uploads still
// running are cancelled. Prints "bytes=N seconds=S rate=BYTES_PER_S
// status=ok|<error>": the body bytes all uploads handed to their connections,
// over the time from the start to the last one's end or the cut.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/rate_limit.h"
#include "upload/upload.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MBPS SECONDS FILE URL...\n", argv[0]);
    return 2;
  }
  namespace http = orlank::http;
  const double mbps = std::atof(argv[1]);
  const double limitSecs = std::atof(argv[2]);
  const std::string file = argv[3];
  if (auto st = http::ProcessUploadLimiter().Set(http::UploadLimit{mbps, std::nullopt}); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 2;
  }
  std::atomic<long long> bytes{0};
  auto [ctx, cancel] = orlank::core::WithCancel(orlank::core::Background());
  std::vector<std::thread> uploads;
  std::vector<std::string> errors(static_cast<size_t>(argc - 4));
  std::atomic<int> running{argc - 4};
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 4; i < argc; ++i) {
    uploads.emplace_back([&, i, ctx = ctx] {
      orlank::upload::Options opts;
      opts.onSent = [&](std::string_view b) { bytes += static_cast<long long>(b.size()); };
      auto st = orlank::upload::PutFile(ctx, argv[i], file, "application/octet-stream", opts);
      if (!st && !ctx->Done()) errors[static_cast<size_t>(i - 4)] = st.error().Message();
      --running;
    });
  }
  double secs = 0;
  long long counted = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (running == 0 || (limitSecs > 0 && secs >= limitSecs)) {
      counted = bytes.load();
      break;
    }
  }
  cancel();
  for (auto& t : uploads) t.join();
  std::string status = "ok";
  for (const auto& e : errors) {
    if (!e.empty()) status = e;
  }
  std::printf("bytes=%lld seconds=%.3f rate=%.0f status=%s\n", counted, secs, static_cast<double>(counted) / secs,
              status.c_str());
  return status == "ok" ? 0 : 1;
}
