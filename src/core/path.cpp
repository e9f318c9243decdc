#include "core/path.h"

#ifdef _WIN32
#include <windows.h>

#include "core/winapi.h"
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <vector>

#include "core/strings.h"

namespace orlank::core {

#ifdef _WIN32
namespace {

// The length of a path's volume name, with "/" separators: "C:" or
// "//server/share"; 0 when there is none.
size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 5 && p[0] == '/' && p[1] == '/' && p[2] != '/' && p[2] != '.' && p[2] != '?') {
    size_t host = p.find('/', 2);
    if (host == std::string_view::npos || host + 1 >= p.size() || p[host + 1] == '/') return 0;
    size_t share = p.find('/', host + 1);
    return share == std::string_view::npos ? p.size() : share;
  }
  return 0;
}

std::string cleanRest(std::string_view p);

}  // namespace

// Windows: "\" separates like "/", and the volume name ("C:", a share's
// "//server/share") is kept as it is in front of the cleaned rest.
std::string CleanPath(std::string_view raw) {
  std::string p(raw);
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  size_t vol = volumeNameLen(p);
  if (vol == 0) return cleanRest(p);
  std::string rest = p.substr(vol);
  if (rest.empty()) return p.substr(0, vol);
  std::string cleaned = cleanRest(rest);
  return p.substr(0, vol) + cleaned;
}

namespace {
std::string cleanRest(std::string_view p) {
#else
std::string CleanPath(std::string_view p) {
#endif
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}
#ifdef _WIN32
}  // namespace
#endif

std::string JoinPath2(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

namespace {
// Windows also takes "\\" as a separator (paths from the command line and
// the system); inside, paths use "/".
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif
bool isSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }
}  // namespace

std::string DirName(std::string_view p) {
  size_t i = p.find_last_of(kSeparators);
  if (i == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, i + 1));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && isSeparator(p.back())) p.remove_suffix(1);
  if (p.size() == 1 && isSeparator(p[0])) return "/";
  size_t i = p.find_last_of(kSeparators);
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    if (isSeparator(p[i - 1])) break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

#ifdef _WIN32
bool IsAbs(std::string_view raw) {
  std::string p(raw);
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  size_t vol = volumeNameLen(p);
  if (vol == 0) return false;
  if (p[0] == '/') return true;  // a share
  return p.size() > vol && p[vol] == '/';
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::wstring w = win::Widen(p.empty() ? "." : p);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(Wrap("getwd", ErrnoError(win::ErrnoFromWin32(GetLastError()))));
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return CleanPath(win::ToSlashPath(full));
}
#else
bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Wrap("getwd", ErrnoError(errno)));
    buf.resize(buf.size() * 2);
  }
  return JoinPath2(buf.data(), p);
}
#endif

Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  if (IsAbs(base) != IsAbs(targ)) {
    return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath));
  }
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    for (auto& e : Split(s, "/")) {
      if (!e.empty()) v.push_back(e);
    }
    return v;
  };
  auto b = split(base), t = split(targ);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  for (size_t i = k; i < b.size(); ++i) {
    if (b[i] == "..") return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath));
  }
  std::vector<std::string> out;
  for (size_t i = k; i < b.size(); ++i) out.push_back("..");
  for (size_t i = k; i < t.size(); ++i) out.push_back(t[i]);
  return out.empty() ? std::string(".") : Join(out, "/");
}

bool EscapesRoot(std::string_view rel) {
  return rel == ".." || HasPrefix(rel, "../") || IsAbs(rel);
}

}  // namespace orlank::core
