// One PutFile of a file to a URL, for bench/put_upload.sh.
//
//   orlank-bench-put URL FILE [CONTENT_TYPE]
//
// Prints "bytes=N seconds=S peak_kb=K status=ok|<error>" on one line; peak_kb
// is this process's VmHWM after the upload.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "upload/upload.h"

namespace {

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL FILE [CONTENT_TYPE]\n", argv[0]);
    return 2;
  }
  const std::string contentType = argc > 3 ? argv[3] : "text/plain";
  long long bytes = 0;
  orlank::upload::Options opts;
  opts.onSent = [&](std::string_view b) { bytes += static_cast<long long>(b.size()); };
  auto t0 = std::chrono::steady_clock::now();
  auto st = orlank::upload::PutFile(orlank::core::Background(), argv[1], argv[2], contentType, opts);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes=%lld seconds=%.3f peak_kb=%ld status=%s\n", bytes, secs, peakKiB(),
              st ? "ok" : st.error().Message().c_str());
  return st ? 0 : 1;
}
