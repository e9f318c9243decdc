// The unsafe-name rules and the rename fixer. A cleaned name, and every
// numbered variant the fixer gives it, passes the rules it was cleaned for;
// the fixer proposes safe, well-formed renames; and renames handed back from
// the window (outside input) never reach outside the source folder.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/fs.h"
#include "core/json.h"
#include "fileops/unsafe_paths.h"
#include "fileops/unsafe_paths_fix.h"
#include "fsfilter/filter.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// A scratch tree made once per process: root/ holds "a" and folder "d";
// "outside" lies beside root and must never change.
struct Scratch {
  std::string base, root, outside;
  Scratch() : base(ScratchDir("names")), root(base + "/root"), outside(base + "/outside") {
    fs::create_directories(root + "/d");
    FUZZ_CHECK(orlank::core::WriteFile(root + "/a", "", 0600).has_value(), "the scratch tree is made");
    FUZZ_CHECK(orlank::core::WriteFile(outside, "", 0600).has_value(), "the scratch tree is made");
  }
};

Scratch& scratch() {
  static Scratch* s = new Scratch();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlank::fileops;
  FuzzedDataProvider in(data, size);
  const std::string_view platform = in.ConsumeBool() ? "windows" : "darwin";
  const std::string name = in.ConsumeRandomLengthString(300);
  const int n = in.ConsumeIntegralInRange(2, 1000);

  (void)orlank::fsfilter::ShouldExclude(name);
  (void)HasControlChar(name);
  (void)IsWindowsDeviceName(name);
  (void)UnsafeNameReason(name, platform);
  (void)FoldName(name);

  const std::string clean = CleanName(name, platform);
  FUZZ_CHECK(!clean.empty(), "a cleaned name is never empty");
  FUZZ_CHECK(UnsafeNameReason(clean, platform).empty(), "a cleaned name passes the rules");
  if (platform == kTargetPlatform) {
    FUZZ_CHECK(UnsafeNameReason(AppendSuffix(clean, n), platform).empty(), "a numbered clean name passes the rules");
  }

  Scratch& s = scratch();
  // A name as the validation reports it: one path element, in the root or a folder.
  if (name.find_first_of(std::string_view("/\0", 2)) == std::string::npos && !name.empty() && name != "." &&
      name != "..") {
    const std::string rel = (in.ConsumeBool() ? "d/" : "") + name;
    auto proposals = ProposeRenames(s.root, {UnsafePath{rel, kReasonReservedChars}});
    if (proposals) {
      for (const auto& p : *proposals) {
        FUZZ_CHECK(UnsafeNameReason(p.newName).empty(), "a proposed name passes the rules");
        FUZZ_CHECK(p.newName.find('/') == std::string::npos, "a proposed name is one path element");
        const auto slash = p.oldPath.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : p.oldPath.substr(0, slash + 1);
        if (p.newPath != folder + p.newName) {
          std::fprintf(stderr, "proposal %s -> %s (name %s)\n", p.oldPath.c_str(), p.newPath.c_str(), p.newName.c_str());
        }
        FUZZ_CHECK(p.newPath == folder + p.newName, "a proposal renames within its folder");
      }
    }
  }

  // The rest of the input as the list the window hands back.
  auto j = orlank::core::ParseJSON(in.ConsumeRemainingBytesAsString());
  if (!j) return 0;
  auto handed = ParseRenameProposals(*j);
  if (!handed) return 0;
  (void)ApplyRenames(s.root, *handed);
  FUZZ_CHECK(fs::exists(s.outside), "nothing outside the source folder is renamed away");
  FUZZ_CHECK(fs::exists(s.root), "the source folder itself stays");
  // Put the tree back for the next input.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.root, ec)) fs::remove_all(e.path(), ec);
  for (const auto& e : fs::directory_iterator(s.base, ec)) {
    if (e.path() != s.root && e.path() != s.outside) fs::remove_all(e.path(), ec);
  }
  fs::create_directories(s.root + "/d");
  (void)orlank::core::WriteFile(s.root + "/a", "", 0600);
  return 0;
}
