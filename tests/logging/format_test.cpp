// The structured and plain line formats, checked against hand-written lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/error.h"
#include "core/task_group.h"
#include "logging/logger.h"

namespace orlank::logging {
namespace {

using namespace std::chrono_literals;

core::WallTime at(int64_t unixSeconds) { return core::WallTime(std::chrono::seconds(unixSeconds)); }

TEST(FormatRecordTest, KeyOrderQuotingAndValues) {
  // 2025-03-04T10:11:12Z, plus a fraction that the line must not show.
  const auto t = at(1741083072) + 123456us;
  struct Case {
    std::string name;
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  const std::vector<Attr> pre{{"tenant", "t1"}, {"agent", ""}, {"run", "0a1b2c3d4e5f"}};
  const std::string head = "time=2025-03-04T10:11:12Z level=";
  const std::string ids = " tenant=t1 agent=\"\" run=0a1b2c3d4e5f";
  std::vector<Case> cases = {
      {"spaces in message", Level::Info, "log upload completed", {{"snapshot", "orlank-log-upload-1.txt"}},
       head + "INFO msg=\"log upload completed\"" + ids + " snapshot=orlank-log-upload-1.txt\n"},
      {"bare message, warn", Level::Warn, "ok", {}, head + "WARN msg=ok" + ids + "\n"},
      {"error value is its message", Level::Error, "failed",
       {{"error", core::Wrap("presign", core::Error("status 404"))}},
       head + "ERROR msg=failed" + ids + " error=\"presign: status 404\"\n"},
      {"equals, quote, newline, tab", Level::Info, "m",
       {{"a", "x=y"}, {"b", "say \"hi\""}, {"c", "l1\nl2"}, {"d", "\t"}},
       head + "INFO msg=m" + ids + " a=\"x=y\" b=\"say \\\"hi\\\"\" c=\"l1\\nl2\" d=\"\\t\"\n"},
      {"invalid utf-8 and unicode", Level::Info, "m", {{"bad", std::string("a\xff")}, {"ok", "Müller"}},
       head + "INFO msg=m" + ids + " bad=\"a\\xff\" ok=Müller\n"},
      {"numbers, bools, durations", Level::Info, "m",
       {{"n", -3}, {"u", uint64_t{7}}, {"b", true}, {"interval", std::chrono::minutes(3)}},
       head + "INFO msg=m" + ids + " n=-3 u=7 b=true interval=3m0s\n"},
      {"key needing quotes", Level::Info, "m", {{"a key", "v"}}, head + "INFO msg=m" + ids + " \"a key\"=v\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord(t, c.level, c.msg, pre, c.attrs), c.want) << c.name;
  }
}

// Captures lines, for handler and logger behaviour.
class Capture : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(TextHandlerTest, DropsBelowInfoAndKeepsAttributeOrder) {
  auto cap = std::make_shared<Capture>();
  Logger l(std::make_shared<TextHandler>(cap));
  l = l.With({{"tenant", "t"}}).With({{"agent", "a"}});
  l.Debug("hidden");
  l.Info("shown", {{"k", "v"}});
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_NE(cap->lines[0].find("level=INFO msg=shown tenant=t agent=a k=v\n"), std::string::npos) << cap->lines[0];
}

TEST(PlainLineTest, PrefixLocalTimeAndNewline) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = at(1741083072);
  EXPECT_EQ(FormatPlainLine("[tenant=t agent=a run=r] ", t, "App: started"),
            "[tenant=t agent=a run=r] 2025/03/04 10:11:12 App: started\n");
  EXPECT_EQ(FormatPlainLine("", t, "already ends\n"), "2025/03/04 10:11:12 already ends\n");
}

TEST(UncaughtTaskTest, AnExceptionEndingATaskIsLogged) {
  auto cap = std::make_shared<Capture>();
  SetDefault(Logger(std::make_shared<TextHandler>(cap)));
  {
    core::TaskGroup g;
    g.Go([] { throw std::runtime_error("disk vanished"); }, "extract-walker");
  }
  SetDefault(Logger(std::make_shared<TextHandler>(StderrSink())));
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_NE(cap->lines[0].find("level=ERROR msg=\"uncaught exception in task\" task=extract-walker error=\"disk vanished\""),
            std::string::npos)
      << cap->lines[0];
}

}  // namespace
}  // namespace orlank::logging
