// The stand-in's zip checker, which stands where the service checks a part
// before it accepts it: any file is judged without a crash, and an accepted
// part's figures add up.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devservice/zip_check.h"
#include "fuzz_check.h"

namespace {

const std::string& partPath() {
  static std::string* path = [] {
    char tmpl[] = "/tmp/orlank-fuzz-zip-XXXXXX";
    return new std::string(std::string(::mkdtemp(tmpl)) + "/part.zip");
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(partPath().c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "the part file can be written");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (const char* prefix : {"", "Client"}) {
    auto v = orlank::devservice::VerifyZipFile(partPath(), prefix);
    FUZZ_CHECK(v.ok == v.problem.empty(), "a verdict gives a problem exactly when it refuses");
    if (!v.ok) continue;
    int64_t bytes = 0;
    for (const auto& e : v.files) {
      FUZZ_CHECK(e.size >= 0, "an entry's size is not negative");
      bytes += e.size;
    }
    FUZZ_CHECK(bytes <= v.uncompressedBytes, "the files' sizes add up to at most the part's");
    FUZZ_CHECK(static_cast<int64_t>(v.files.size()) <= v.entries, "no more files than entries");
  }
  return 0;
}
