// The update manifest and version comparison: any manifest parses or is
// refused; versions compare as an order (each with itself equal, any two
// opposite ways round).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "updater/semver.h"
#include "updater/update_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace semver = orlank::updater::semver;
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  if (semver::IsValid(a)) FUZZ_CHECK(semver::Compare(a, a) == 0, "a version equals itself");
  if (semver::IsValid(a) && semver::IsValid(b)) {
    FUZZ_CHECK(semver::Compare(a, b) == -semver::Compare(b, a), "comparison is antisymmetric");
  }
  const std::string text = in.ConsumeRemainingBytesAsString();
  auto releases = orlank::updater::ParseUpdateManifest(text);
  if (!releases) return 0;
  for (const auto& r : *releases) {
    if (semver::IsValid(r.version)) (void)semver::Compare(r.version, a);
  }
  return 0;
}
