// The stand-in's zip checker, which stands where the service checks a part
// before it accepts it: any file is judged without a crash, and an accepted
// part's figures add up.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fs.h"
#include "devservice/zip_check.h"
#include "fuzz_check.h"

namespace {

const std::string& partPath() {
  static std::string* path = new std::string(ScratchDir("zip") + "/part.zip");
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_CHECK(orlank::core::WriteFile(partPath(), std::string_view(reinterpret_cast<const char*>(data), size), 0600)
                 .has_value(),
             "the part file can be written");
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
