/*
 * Decides whether a folder name from outside may be joined to a local root. CheckServiceID looks
 * only at the text, first the whole name and then each element through elementRefusal. The other
 * two checks read the file system: one compares fully resolved paths, the other looks for links
 * step by step. They share no state and join the ID to the root as it stands, so the lexical check
 * has to come first.
 */
#include "agent/service_id.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "fileops/unsafe_paths.h"

#include "core/links.h"

namespace orlank::agent {
namespace {

std::optional<std::string> resolved(const std::string& path) {
  auto real = core::EvalSymlinks(path);
  if (!real) return std::nullopt;
  return *real;
}

bool isDriveLetter(std::string_view id) {
  return id.size() >= 2 && id[1] == ':' && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'));
}

// The refusal of one path element, or "" when it is acceptable.
std::string elementRefusal(std::string_view el) {
  if (el.empty()) return "has an empty element";
  if (el == "..") return "has a '..' element";
  if (el == ".") return "has a '.' element";
  // The tests for ".." and "." stand before this one because it would match both and give the
  // vaguer reason.
  if (el.front() == '.') return "has an element beginning with a dot";
  if (el.find(':') != std::string_view::npos) return "names an alternate data stream";
  if (std::string reason = fileops::UnsafeNameReason(el); !reason.empty()) {
    return "is not a Windows name (" + reason + ")";
  }
  return "";
}

}  // namespace

core::Status CheckServiceID(std::string_view what, const std::string& id, IDShape shape) {
  const std::string w(what);
  if (id.empty()) return core::Fail(w + " is empty");
  if (id.find('\0') != std::string::npos) return core::Fail(w + " contains a NUL byte");
  if (id.find('\\') != std::string::npos) {
    if (shape == IDShape::SingleName) return core::Fail(w + " contains a path separator: " + id);
    return core::Fail(w + " contains a backslash: " + id);
  }
  if (id.front() == '/') return core::Fail(w + " is absolute: " + id);
  if (isDriveLetter(id)) return core::Fail(w + " has a drive letter: " + id);
  if (shape == IDShape::SingleName && id.find('/') != std::string::npos) {
    // ".." first: it says more about the ID than the separator does.
    if (id.starts_with("../") || id.find("/../") != std::string::npos || id.ends_with("/..")) {
      return core::Fail(w + " has a '..' element: " + id);
    }
    return core::Fail(w + " contains a path separator: " + id);
  }
  size_t start = 0;
  // The bound includes size() so that a trailing slash is seen: for "Odd/" the second pass starts
  // at 4, finds an empty element and refuses it. For "Odd" start becomes 4, beyond the size of 3,
  // and the loop ends.
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string::npos) end = id.size();
    const std::string_view el(id.data() + start, end - start);
    if (std::string why = elementRefusal(el); !why.empty()) return core::Fail(w + " " + why + ": " + id);
    start = end + 1;
  }
  return core::Ok();
}

core::Status CheckResolvedInside(const std::string& root, const std::string& id, std::string_view refusal) {
  auto folder = resolved(root + "/" + id);
  if (!folder) return core::Ok();
  // The root is resolved as well, since it may itself be reached through links; comparing with the
  // unresolved root would then refuse good folders.
  auto base = resolved(root);
  // The added slash keeps "/data/root2" from counting as inside "/data/root" and refuses the root
  // itself. A root of "/" needs its own case, because the prefix would become "//".
  if (!base || !(folder->starts_with(*base + "/") || (*base == "/" && folder->size() > 1))) {
    return core::Fail(std::string(refusal) + ": " + id);
  }
  return core::Ok();
}

core::Status CheckNoLinkOnTheWay(const std::string& root, const std::string& id, std::string_view refusal) {
  namespace fs = std::filesystem;
  fs::path p(root);
  size_t start = 0;
  // The root itself is not tested: the first path examined is already root plus the first element.
  while (start < id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string::npos) end = id.size();
    p /= id.substr(start, end - start);
    std::error_code ec;
    // symlink_status describes the entry itself; status would follow the link, and the test below
    // could never find one.
    const auto st = fs::symlink_status(p, ec);
    if (ec) return core::Ok();
    if (fs::is_symlink(st)) {
      return core::Fail(std::string(refusal) + ": " + id);
    }
    start = end + 1;
  }
  return core::Ok();
}

}  // namespace orlank::agent
