#include "fsfilter/filter.h"

namespace orlank::fsfilter {
namespace {

// ASCII-only folding is exact here: both names are plain ASCII, and no
// non-ASCII letter lower-cases into one of their letters. Called for every
// entry of a walk, so it compares in place instead of building a lowered copy.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool ShouldExclude(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  if (equalFoldASCII(name, "desktop.ini")) return true;
  constexpr std::string_view kSuffix = ".svdata";
  return name.size() >= kSuffix.size() && equalFoldASCII(name.substr(name.size() - kSuffix.size()), kSuffix);
}

}  // namespace orlank::fsfilter
