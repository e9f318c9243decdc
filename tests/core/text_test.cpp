// Quote, durations and RFC 3339 times.
#include <gtest/gtest.h>

#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"

namespace orlank::core {
namespace {

using namespace std::chrono;

TEST(QuoteTest, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Names that are only bytes stay distinct and readable once escaped.
TEST(EscapeInvalidUTF8Test, OnlyTheOddBytesAreEscaped) {
  struct Case {
    std::string in, want;
  };
  // Each byte of an invalid sequence is escaped by itself. The literal "a\xc0\x80" "b" is split
  // because b is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"", ""},
      {"plain/Übersicht.txt", "plain/Übersicht.txt"},
      {"bad\xff.txt", R"(bad\xff.txt)"},
      {"bad\xfe.txt", R"(bad\xfe.txt)"},
      {"\xc3", R"(\xc3)"},                         // a sequence cut short
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},             // U+FFFD itself is valid text
      {"a\xc0\x80" "b", R"(a\xc0\x80b)"},           // overlong encoding of NUL
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeInvalidUTF8(c.in), c.want) << Quote(c.in);
}

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // From one second up, every unit below the largest is written even when zero: 4 hours give
  // "4h0m0s". Shorter times use one unit with a fraction, so 1500ns is 1.5 microseconds.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {180s, "3m0s"},
      {15s, "15s"},
      {hours(1) + minutes(2) + seconds(3), "1h2m3s"},
      {hours(4), "4h0m0s"},
      {-90s, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(TimeTest, RFC3339RoundTripInUTC) {
  WallTime t = sys_days{year{2025} / March / 4} + 10h + 11min + 12s + 123456us;
  // The plain form drops the fraction; the Nano form keeps it without trailing zeros.
  EXPECT_EQ(FormatRFC3339(t), "2025-03-04T10:11:12Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-04T10:11:12.123456Z");
  EXPECT_EQ(FormatUTC(t, "%Y%m%d-%H%M%S"), "20250304-101112");

  // Taking the +02:00 offset off 12:11:12.5 gives 10:11:12.5 in UTC.
  auto parsed = ParseRFC3339("2025-03-04T12:11:12.5+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatRFC3339Nano(*parsed), "2025-03-04T10:11:12.5Z");
  for (const char* bad : {"2025-03-04", "2025-13-04T10:11:12Z", "2025-03-04T10:11:12", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TimeTest, WallClockCanBePinned) {
  WallTime fixed = sys_days{year{2030} / January / 1};
  // The pinned clock stays in force until nullptr restores the real one, so leaving it set would
  // reach later callers of WallNow.
  SetWallClockForTesting([fixed] { return fixed; });
  EXPECT_EQ(WallNow(), fixed);
  SetWallClockForTesting(nullptr);
  EXPECT_NE(WallNow(), fixed);
  EXPECT_EQ(UnixMillis(fixed), 1893456000000);
}

}  // namespace
}  // namespace orlank::core
