// The skipped-file register's loader: any "skipped.json" loads or is
// refused, never torn further; a loaded register saved again loads as the
// same list (duplicates of a key dropped, first one kept).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "skipped/store.h"

namespace {

std::string& registerPath() {
  static std::string* path = [] {
    char tmpl[] = "/tmp/orlank-fuzz-register-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("AppData", dir.c_str(), 1);
    auto p = orlank::skipped::FilePath();
    if (!p) std::abort();
    std::filesystem::create_directories(std::filesystem::path(*p).parent_path());
    return new std::string(*p);
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace skipped = orlank::skipped;
  const std::string& path = registerPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "the register file can be written");
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  auto first = skipped::Load();
  if (!first) return 0;
  FUZZ_CHECK(skipped::Replace(*first).has_value(), "a loaded register saves");
  auto second = skipped::Load();
  FUZZ_CHECK(second.has_value(), "a saved register loads");
  FUZZ_CHECK(second->size() <= first->size(), "saving adds no item");
  FUZZ_CHECK(skipped::Replace(*second).has_value(), "a loaded register saves again");
  auto third = skipped::Load();
  FUZZ_CHECK(third.has_value() && *third == *second, "a saved register loads as itself");
  return 0;
}
