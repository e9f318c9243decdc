// Runs one folder-analysis operation on a tree, for bench/run.sh to time
// against find(1) on the same tree, and reports its memory:
//
//   orlank-bench-walk scan|manifest|validate DIR [depth]
//
// Prints one line of key=value pairs: the operation, the entries it saw,
// the process's resident memory before the operation (base_kb), its peak
// (peak_kb, VmHWM) and what it still holds afterwards (rss_kb).
// "manifest" builds the manifest with all callbacks wired (as the prepared
// scan does) and streams the upload encoding to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "extractors/local/manifest.h"
#include "fileops/fileops.h"
#include "fileops/unsafe_paths.h"
#include "schema/manifest_json.h"

namespace {

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orlank;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s scan|manifest|validate DIR [depth]\n", argv[0]);
    return 2;
  }
  std::string op = argv[1], dir = argv[2];
  int depth = argc > 3 ? std::atoi(argv[3]) : 0;
  long base = statusKB("VmRSS");
  long long entries = 0, extra = 0;

  if (op == "scan") {
    long long calls = 0;
    auto r = fileops::ScanFolderWithProgress(dir, [&](const std::string&, int64_t, int64_t, int64_t) { ++calls; });
    if (!r) {
      std::fprintf(stderr, "scan: %s\n", r.error().Message().c_str());
      return 1;
    }
    entries = r->fileCount;
    extra = static_cast<long long>(r->largeFiles->size());
  } else if (op == "manifest") {
    long long unsafe = 0, large = 0, progress = 0;
    extractors::local::ScanCallbacks cb;
    cb.onProgress = [&](const std::string&, int64_t, int64_t, int64_t) { ++progress; };
    cb.onUnsafePath = [&](const std::string&, const std::string&) { ++unsafe; };
    cb.onLargeFile = [&](const std::string&, const std::string&, const std::string&) { ++large; };
    auto m = extractors::local::GenerateManifestWithCallbacks(dir, "bench-tenant", depth, &cb);
    if (!m) {
      std::fprintf(stderr, "manifest: %s\n", m.error().Message().c_str());
      return 1;
    }
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto st = schema::WriteManifestJSON(*m, schema::JSONStyle::Compact, [&](std::string_view b) -> core::Status {
      if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return core::Fail("write");
      return core::Ok();
    });
    ::close(fd);
    if (!st) return 1;
    for (const auto& [name, files] : m->clients) entries += static_cast<long long>(files->size());
    extra = unsafe;
    std::printf("held_kb=%ld ", statusKB("VmRSS"));  // while the manifest is alive
  } else if (op == "validate") {
    auto r = fileops::ValidateUnsafePaths(dir);
    if (!r) {
      std::fprintf(stderr, "validate: %s\n", r.error().Message().c_str());
      return 1;
    }
    entries = static_cast<long long>(r->size());
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  std::printf("op=%s entries=%lld extra=%lld base_kb=%ld peak_kb=%ld rss_kb=%ld\n", op.c_str(), entries, extra, base,
              statusKB("VmHWM"), statusKB("VmRSS"));
  return 0;
}
