#include "updater/semver.h"

#include <optional>

namespace orlank::updater::semver {
namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::string_view prerelease;  // with its leading "-", or empty
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool isNum(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}
bool isBadNum(std::string_view s) { return isNum(s) && s.size() > 1 && s[0] == '0'; }

// A leading number of v, without leading zeros; the rest goes back in v.
std::optional<std::string_view> parseInt(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  if (i == 0 || (i > 1 && v[0] == '0')) return std::nullopt;
  std::string_view n = v.substr(0, i);
  v.remove_prefix(i);
  return n;
}

// Dot-separated identifiers after a one-character marker ("-" or "+"), up to
// `stop` or the end; numeric identifiers checked for leading zeros when asked.
std::optional<std::string_view> parseIdents(std::string_view& v, char stop, bool numericRule) {
  size_t i = 1;
  size_t start = 1;
  for (; i < v.size() && v[i] != stop; ++i) {
    if (!isIdentChar(v[i]) && v[i] != '.') return std::nullopt;
    if (v[i] == '.') {
      if (start == i || (numericRule && isBadNum(v.substr(start, i - start)))) return std::nullopt;
      start = i + 1;
    }
  }
  if (start == i || (numericRule && isBadNum(v.substr(start, i - start)))) return std::nullopt;
  std::string_view out = v.substr(0, i);
  v.remove_prefix(i);
  return out;
}

std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  auto major = parseInt(v);
  if (!major) return std::nullopt;
  p.major = *major;
  if (v.empty()) {
    p.minor = p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = parseInt(v);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (v.empty()) {
    p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = parseInt(v);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!v.empty() && v[0] == '-') {
    auto pre = parseIdents(v, '+', true);
    if (!pre) return std::nullopt;
    p.prerelease = *pre;
  }
  if (!v.empty() && v[0] == '+') {
    if (!parseIdents(v, '\0', false)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

int cmp(bool less) { return less ? -1 : 1; }

// Decimal strings without leading zeros: the longer is the larger.
int compareInt(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  if (x.size() != y.size()) return cmp(x.size() < y.size());
  return cmp(x < y);
}

std::string_view nextIdent(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] != '.') ++i;
  std::string_view id = s.substr(0, i);
  s.remove_prefix(i);
  return id;
}

int comparePrerelease(std::string_view x, std::string_view y) {
  // A release sorts after every pre-release of the same version.
  if (x == y) return 0;
  if (x.empty()) return 1;
  if (y.empty()) return -1;
  while (!x.empty() && !y.empty()) {
    x.remove_prefix(1);  // the "-" or "."
    y.remove_prefix(1);
    std::string_view dx = nextIdent(x);
    std::string_view dy = nextIdent(y);
    if (dx == dy) continue;
    const bool nx = isNum(dx);
    const bool ny = isNum(dy);
    // Numeric identifiers sort before alphanumeric ones.
    if (nx != ny) return nx ? -1 : 1;
    if (nx) return compareInt(dx, dy);
    return cmp(dx < dy);
  }
  // Equal so far: the one with fewer identifiers sorts first.
  return x.empty() ? -1 : 1;
}

}  // namespace

bool IsValid(std::string_view v) { return parse(v).has_value(); }

int Compare(std::string_view v, std::string_view w) {
  auto pv = parse(v);
  auto pw = parse(w);
  if (!pv && !pw) return 0;
  if (!pv) return -1;
  if (!pw) return 1;
  if (int c = compareInt(pv->major, pw->major); c != 0) return c;
  if (int c = compareInt(pv->minor, pw->minor); c != 0) return c;
  if (int c = compareInt(pv->patch, pw->patch); c != 0) return c;
  return comparePrerelease(pv->prerelease, pw->prerelease);
}

}  // namespace orlank::updater::semver
