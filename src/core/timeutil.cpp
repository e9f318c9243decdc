/*
 * Formats and parses wall-clock times, with one replaceable clock behind WallNow. The formatters
 * cut a time down to whole seconds before the C library breaks it into calendar fields; only the
 * nanosecond form adds the fraction back as text. Parsing goes the other way, collecting the
 * fields, the fraction and the zone offset before it builds a single UTC instant. The clock
 * override is the only shared state and has its own mutex.
 */
#include "core/timeutil.h"

#include "core/mutex.h"

#include <ctime>

#include <fmt/format.h>

namespace orlank::core {
namespace {

core::Mutex gClockMu;
std::function<WallTime()> gClock;

std::tm utcTm(WallTime t) {
  // floor, not truncation, so a time before 1970 falls in the second that contains it: -0.5 s
  // becomes -1, which prints as 23:59:59.
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

WallTime WallNow() {
  // A replacement clock runs with gClockMu held, so it must not call WallNow or
  // SetWallClockForTesting itself.
  core::MutexLock lk(gClockMu);
  return gClock ? gClock() : std::chrono::system_clock::now();
}

void SetWallClockForTesting(std::function<WallTime()> now) {
  core::MutexLock lk(gClockMu);
  gClock = std::move(now);
}

std::string FormatUTC(WallTime t, const char* f) {
  std::tm tm = utcTm(t);
  char buf[128];
  // strftime returns 0 when the text and its terminator exceed the buffer, and the result is then
  // an empty string.
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

std::string FormatLocal(WallTime t, const char* f) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339(WallTime t) { return FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string FormatRFC3339Nano(WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // secs was floored, so this remainder is never negative, also before 1970.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = FormatUTC(t, "%Y-%m-%dT%H:%M:%S");
  if (ns > 0) {
    // Padding to nine digits keeps leading zeros: 50 ms is 050000000, which trims to ".05".
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: not RFC 3339", s)); };
  // The shortest valid form is 19 characters of date and time plus "Z"; the fixed positions read
  // below rely on this length.
  if (s.size() < 20) return bad();
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, without rounding.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".25" gives 25 after two digits, then seven more factors of ten make
    // 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return bad();
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Nothing may follow the zone. Second 60 is let through for leap seconds and rolls over into the
  // next minute.
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) {
    return bad();
  }
  using namespace std::chrono;
  sys_days dd = year_month_day{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 12:00:00+02:00 has
  // offset 7200 and becomes 10:00:00 UTC.
  auto tp = time_point_cast<system_clock::duration>(dd + hours{h} + minutes{m} + seconds{sec} -
                                                    seconds{offset} + nanoseconds{nanos});
  return tp;
}

int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace orlank::core
