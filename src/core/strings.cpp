/*
 * Small text functions without shared state, each returning a new string, list or bool and leaving
 * its input alone. Quoting decodes its input rune by rune, while trimming and case folding look at
 * single bytes and know ASCII only. Durations are built from the smallest unit upwards, with
 * integer arithmetic throughout.
 */
#include "core/strings.h"

#include <cstdint>
#include <cstdio>

#include "core/utf8.h"

namespace orlank::core {

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      // The raw byte is shown, not the replacement rune, so the log still tells which byte was
      // there.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      i += 1;
      continue;
    }
    // Moves past the rune before any branch below, as each of them may continue the outer loop;
    // inside the switch, continue also skips the numeric escapes.
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // The longest escape, \U with eight digits, takes 10 characters and the terminator.
    char buf[16];
    if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped; returns v / 10^prec.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come out last first, so print stays false through the trailing zeros and true from
    // then on: 1500 with prec 3 yields ".5" and returns 1, while 1050 yields ".05".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + frac;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Adding 1 before negating keeps the most negative count from overflowing; -5 becomes 4 + 1.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = fmtFrac(frac, u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    // Traced for 3723.5 s: secs is 3723, giving "3.5s", then 62 minutes give "2m3.5s" and one hour
    // "1h2m3.5s". Lower units stay even when zero, as in "1h0m0s", and hours do not roll over into
    // days.
    uint64_t secs = fmtFrac(frac, u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view x) {
  // The size test must come first, as the unsigned subtraction would wrap for a shorter s.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // The bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start forever without advancing, so the whole text is
  // returned as one part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest is added even when empty: "a,,b" gives three parts, "a," gives two and "" gives
      // one empty part.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so unequal sizes settle the answer without making the copies.
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace orlank::core
