// The skipped-file register's loader: any "skipped.json" loads or is
// refused, never torn further; a loaded register saved again loads as the
// same list (duplicates of a key dropped, first one kept).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "fuzz_check.h"
#include "skipped/store.h"

namespace {

std::string& registerPath() {
  static std::string* path = [] {
    ::setenv("AppData", ScratchDir("register").c_str(), 1);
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
  FUZZ_CHECK(orlank::core::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size), 0600)
                 .has_value(),
             "the register file can be written");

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
