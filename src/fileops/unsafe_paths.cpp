/*
 * Judges file and folder names against the rules of a platform, proposes cleaned names and finds
 * the offending ones below a folder. ValidateUnsafePaths walks the tree and puts each name below
 * the root to UnsafeNameReason; the JSON functions carry the findings to the page and back.
 * CleanName removes what those rules object to, using the same character and device-name tests, so
 * a rule changed on one side needs its counterpart on the other. The overloads without a platform
 * use kTargetPlatform.
 */
#include "fileops/unsafe_paths.h"

#include <algorithm>

#include "core/fs.h"
#include "fileops/fileops.h"
#include "core/path.h"
#include "core/utf8.h"

namespace orlank::fileops {
namespace {

constexpr std::string_view kReservedChars = "<>:\"/\\|?*";

bool isReservedChar(char c) { return kReservedChars.find(c) != std::string_view::npos; }

std::string_view trimRightDotSpace(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// "aux.tar.gz" gives "aux"; a name without a dot is returned whole, since substr accepts npos as
// its length.
std::string_view stemOf(std::string_view s) { return s.substr(0, s.find('.')); }

// Unicode white space as Go's unicode.IsSpace sees it.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpaceUnicode(std::string_view s) {
  // The start values are crossed, so text that is empty or all white space leaves begin >= end and
  // yields "". For " a b " they end at 1 and 4, giving "a b". Stepping by whole characters keeps a
  // cut from splitting one.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = core::DecodeRune(s.substr(i));
    if (!isSpaceRune(r)) {
      begin = std::min(begin, i);
      end = i + n;
    }
    i += n;
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

}  // namespace

bool HasControlChar(std::string_view name) {
  while (!name.empty()) {
    auto [r, n] = core::DecodeRune(name);
    // A character that decodes to kRuneError counts as a control character; CleanName drops
    // characters by the same test.
    if (r < 0x20 || r == core::kRuneError) return true;
    name.remove_prefix(n);
  }
  return false;
}

bool IsWindowsDeviceName(std::string_view stem) {
  if (stem.empty()) return false;
  // Lower-casing ASCII letters is enough: no non-ASCII character lower-cases
  // into an ASCII letter of these names, and a non-ASCII character makes the
  // text differ from every device name anyway.
  // Windows ignores spaces between the device name and an extension
  // ("AUX .txt" is AUX).
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string lower(stem);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower == "conin$" || lower == "conout$") return true;
  if (lower.starts_with("com") || lower.starts_with("lpt")) {
    const std::string_view digit = std::string_view(lower).substr(3);
    // "com1" to "com9" match, "com0" and "com10" do not. The superscript digits take two bytes in
    // UTF-8, so they miss this size test and are compared as strings below.
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    // COM¹ COM² COM³ (and LPT): Windows counts the superscript digits too.
    return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
  }
  return false;
}

std::string UnsafeNameReason(std::string_view name, std::string_view platform) {
  // Without this, "." and ".." would be reported on Windows for their trailing dot.
  if (name.empty() || name == "." || name == "..") return "";
  if (HasControlChar(name)) return kReasonControlChars;
  if (platform == "windows") {
    std::string_view trimmed = trimRightDotSpace(name);
    // The first rule that matches gives the reason: "a<b." is reported for its ending, not for the
    // "<".
    if (trimmed.size() != name.size()) return kReasonTrailingDotSpace;
    for (char c : name) {
      // Testing single bytes is enough, as the reserved characters are ASCII and no byte of a
      // longer UTF-8 character is.
      if (isReservedChar(c)) return kReasonReservedChars;
    }
    if (IsWindowsDeviceName(stemOf(trimmed))) return kReasonDeviceName;
  } else if (platform == "darwin") {
    if (name.front() == ' ' || name.back() == ' ') return kReasonDarwinSpace;
    if (name.find(':') != std::string_view::npos) return kReasonDarwinColon;
  }
  return "";
}

std::string UnsafeNameReason(std::string_view name) { return UnsafeNameReason(name, kTargetPlatform); }

// Looks at one name alone, so two names can end up equal: on Windows "a?b" and "ab" both give
// "ab". A caller has to check for such clashes itself.
std::string CleanName(std::string_view name, std::string_view platform) {
  if (name.empty()) return "_renamed";
  std::string out;
  out.reserve(name.size());
  for (std::string_view rest = name; !rest.empty();) {
    auto [r, n] = core::DecodeRune(rest);
    if (r >= 0x20 && r != core::kRuneError) out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (platform == "windows") {
    std::string kept;
    kept.reserve(out.size());
    for (char c : out) {
      if (!isReservedChar(c)) kept += c;
    }
    // Trimming comes after the removal, which can expose a new ending: "a.?" becomes "a." and then
    // "a".
    out = std::string(trimRightDotSpace(kept));
    // Tested last for the same reason: "con?" turns into the device name "con" only now, and
    // becomes "_con".
    if (IsWindowsDeviceName(stemOf(out))) out = "_" + out;
  } else if (platform == "darwin") {
    std::string kept;
    for (char c : out) {
      if (c != ':') kept += c;
    }
    out = trimSpaceUnicode(kept);
  }
  if (out.empty()) return "_renamed";
  return out;
}

std::string CleanName(std::string_view name) { return CleanName(name, kTargetPlatform); }

core::Result<std::vector<UnsafePath>> ValidateUnsafePaths(const std::string& rootIn, core::Duration limit,
                                                          std::vector<UnsafePath>* partial) {
  auto info = core::Stat(rootIn);
  if (!info) return core::Fail(info.error());
  if (!info->IsDir()) return core::Fail("path is not a directory");

  const std::string root = WalkRootOf(core::CleanPath(rootIn));
  const size_t relStart = root == "/" ? 1 : root.size() + 1;
  const auto start = core::Clock::now();
  std::vector<UnsafePath> found;
  std::optional<core::Error> failure;
  bool timedOut = false;

  auto st = core::WalkDir(root, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr) {
      // One unreadable entry ends the whole validation, whereas the counting scan passes over it.
      failure = *err;
      return core::WalkAction::Stop;
    }
    // The clock is read once per visited entry, before its name is judged.
    if (core::Clock::now() - start > limit) {
      timedOut = true;
      return core::WalkAction::Stop;
    }
    if (e.path.size() <= root.size()) return core::WalkAction::Continue;  // the root itself
    std::string reason = UnsafeNameReason(e.name);
    if (!reason.empty()) {
      // A backslash is an ordinary character of a Linux name; only a Windows
      // build turns separators into "/", and the walk already uses "/".
      found.push_back(UnsafePath{e.path.substr(relStart), std::move(reason)});
    }
    return core::WalkAction::Continue;
  });
  // The recorded causes are looked at before the walk's own status, so the result does not depend
  // on what WalkDir returns after a Stop. A timeout leaves `partial` untouched; the two failures
  // below hand over what was found so far.
  if (timedOut) return core::Fail("validation exceeded time limit");
  if (failure) {
    if (partial != nullptr) *partial = std::move(found);
    return core::Fail(*failure);
  }
  if (!st) {
    if (partial != nullptr) *partial = std::move(found);
    return core::Fail(st.error());
  }
  return found;
}

core::Result<std::vector<UnsafePath>> ValidateUnsafePaths(const std::string& root) {
  return ValidateUnsafePaths(root, kValidationTimeLimit, nullptr);
}

core::Json ToJSON(const UnsafePath& p) {
  core::Json j = core::Json::object();
  j["path"] = p.path;
  j["reason"] = p.reason;
  return j;
}

core::Json UnsafePathsToJSON(const std::vector<UnsafePath>& list) {
  if (list.empty()) return nullptr;
  core::Json a = core::Json::array();
  for (const auto& p : list) a.push_back(ToJSON(p));
  return a;
}

core::Result<std::vector<UnsafePath>> ParseUnsafePaths(const core::Json& v) {
  std::vector<UnsafePath> out;
  // Null is what UnsafePathsToJSON writes for an empty list, so it reads back as one.
  if (v.is_null()) return out;
  if (!v.is_array()) return core::Fail("unsafe paths: expected an array");
  for (const auto& item : v) {
    if (!item.is_object()) return core::Fail("unsafe paths: expected an object");
    UnsafePath p;
    // Both fields go through the same checks: a missing or null one stays "", another type fails
    // the whole list, and other keys are ignored.
    for (auto [key, field] : {std::pair{"path", &p.path}, std::pair{"reason", &p.reason}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return core::Failf("unsafe paths: {} must be a string", key);
      *field = it->get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace orlank::fileops

namespace orlank::fileops {

void to_json(core::Json& j, const UnsafePath& p) { j = ToJSON(p); }
void from_json(const core::Json& j, UnsafePath& p) {
  // Wrapped in an array of one to reuse the list parser, so front() exists once parsing succeeds.
  // This hook returns nothing, so a failure has to be thrown.
  auto parsed = ParseUnsafePaths(core::Json::array({j}));
  if (!parsed) throw core::Json::type_error::create(302, parsed.error().Message(), &j);
  p = std::move(parsed->front());
}

}  // namespace orlank::fileops
