#include "agent/service_id.h"

#include <climits>
#include <cstdlib>
#include <optional>

namespace orlank::agent {
namespace {

std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

core::Status checkServiceID(std::string_view what, const std::string& id, IDShape shape) {
  const std::string w(what);
  if (id.empty()) return core::Fail(w + " is empty");
  if (id.find('\0') != std::string::npos) return core::Fail(w + " contains a NUL byte");
  if (id.find('\\') != std::string::npos) {
    if (shape == IDShape::SingleName) return core::Fail(w + " contains a path separator: " + id);
    return core::Fail(w + " contains a backslash: " + id);
  }
  if (id.front() == '/') return core::Fail(w + " is absolute: " + id);
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string::npos) end = id.size();
    const std::string_view el(id.data() + start, end - start);
    if (el == "..") return core::Fail(w + " has a '..' element: " + id);
    start = end + 1;
  }
  if (shape == IDShape::SingleName && id.find('/') != std::string::npos) {
    return core::Fail(w + " contains a path separator: " + id);
  }
  return core::Ok();
}

core::Status checkResolvedInside(const std::string& root, const std::string& id, std::string_view refusal) {
  auto folder = resolved(root + "/" + id);
  if (!folder) return core::Ok();
  auto base = resolved(root);
  if (!base || !(folder->starts_with(*base + "/") || (*base == "/" && folder->size() > 1))) {
    return core::Fail(std::string(refusal) + ": " + id);
  }
  return core::Ok();
}

}  // namespace orlank::agent
