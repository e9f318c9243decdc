// The structured and plain line formats, checked against hand-written lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/error.h"
#include "core/task_group.h"
#include "logging/logger.h"

namespace orlank::logging {
namespace {

using namespace std::chrono_literals;

// Checks the exact text of log lines by calling the formatters with fixed times, then follows
// records through handlers, a failing task and batches. A logger hands a record to TextHandler,
// which passes the finished line to a shared in-memory sink; the test keeps its own pointer to
// that sink and reads back what arrived. Capture stores lines one by one, while Writes keeps the
// boundaries of each write, which is what the batch tests count. The task test swaps the
// process-wide default logger, so it has to put a stderr one back.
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
  // These stand for attributes bound to a logger and come before the record's own. The empty agent
  // must print as "" so that its key still has a visible value.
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
      {"backslash: bare alone, escaped once quoted; delete", Level::Info, "m",
       {{"p", "C:\\dir"}, {"q", "a \\ b"}, {"r", "\x7f"}},
       head + "INFO msg=m" + ids + " p=C:\\dir q=\"a \\\\ b\" r=\"\\x7f\"\n"},
  };
  // The loop goes on after a mismatch, so the case name is what tells failures apart.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord(t, c.level, c.msg, pre, c.attrs), c.want) << c.name;
  }
}

TEST(FormatRecordTest, EachRecordShowsItsOwnSecond) {
  const auto t = at(1741083072);
  // The times move within a second, forward, back and forward again, so text kept from an earlier
  // call would show up as wrong. From 10:11:12, adding 999ms still gives :12, then come :13, :11
  // and :13.
  for (auto when : {t, t + 999ms, t + 1s, t - 1s, t + 1s + 1ms}) {
    const std::string want = "time=" + core::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(when)) + " ";
    EXPECT_TRUE(FormatRecord(when, Level::Info, "m", {}, {}).starts_with(want)) << want;
  }
}

// Captures lines, for handler and logger behaviour.
class Capture : public Sink {
 public:
  // The view is copied because the tests read the lines after the call has returned. The lock
  // covers writers only; tests look at the lines once logging is over.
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
  // With returns a new logger, so the result has to be assigned back. Attributes pile up in call
  // order: tenant, then agent, then the k of the record itself.
  l = l.With({{"tenant", "t"}}).With({{"agent", "a"}});
  l.Debug("hidden");
  l.Info("shown", {{"k", "v"}});
  // Stops here on a wrong count, since the next line indexes the first element. A Debug line that
  // got through would make it 2.
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_NE(cap->lines[0].find("level=INFO msg=shown tenant=t agent=a k=v\n"), std::string::npos) << cap->lines[0];
}

TEST(PlainLineTest, PrefixLocalTimeAndNewline) {
  // Plain lines show local time, unlike the UTC of structured ones. tzset makes the C library take
  // up the changed zone, without which the expected hour would depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = at(1741083072);
  EXPECT_EQ(FormatPlainLine("[tenant=t agent=a run=r] ", t, "App: started"),
            "[tenant=t agent=a run=r] 2025/03/04 10:11:12 App: started\n");
  // A newline is added only where the text lacks one, so this line must not end in two.
  EXPECT_EQ(FormatPlainLine("", t, "already ends\n"), "2025/03/04 10:11:12 already ends\n");
}

TEST(UncaughtTaskTest, AnExceptionEndingATaskIsLogged) {
  auto cap = std::make_shared<Capture>();
  SetDefault(Logger(std::make_shared<TextHandler>(cap)));
  {
    // The inner scope ends the group before the sink is read, and the checks rely on the task
    // having finished by then. The task is given no logger, so its failure can only go to the
    // default one.
    core::TaskGroup g;
    g.Go([] { throw std::runtime_error("disk vanished"); }, "extract-walker");
  }
  SetDefault(Logger(std::make_shared<TextHandler>(StderrSink())));
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_NE(cap->lines[0].find("level=ERROR msg=\"uncaught exception in task\" task=extract-walker error=\"disk vanished\""),
            std::string::npos)
      << cap->lines[0];
}

// Records each write as it came: a line, or several lines at once.
class Writes : public Sink {
 public:
  void Write(std::string_view line) override { writes.emplace_back(line); }
  void WriteLines(std::string_view lines) override { writes.emplace_back(lines); }
  std::vector<std::string> writes;
};

// Collects the word after each " msg=", whose length is the 5 skipped. It stops at a space or
// newline, so it suits bare one-word messages; a quoted "log upload" would be cut after its first
// word.
std::vector<std::string> msgs(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = text.find(" msg="); at != std::string::npos; at = text.find(" msg=", at + 1)) {
    out.push_back(text.substr(at + 5, text.find_first_of(" \n", at + 5) - at - 5));
  }
  return out;
}

TEST(LineBatchTest, LinesGoOutTogetherWholeAndInOrder) {
  auto a = std::make_shared<Writes>(), b = std::make_shared<Writes>();
  Logger la(std::make_shared<TextHandler>(a)), lb(std::make_shared<TextHandler>(b));
  {
    LineBatch batch;
    la.Warn("one");
    la.Warn("two");
    {
      LineBatch inner;  // joins the outer batch: its end writes nothing
      la.Warn("three");
    }
    // The inner batch has ended by now, yet its line is still held with the outer two.
    EXPECT_TRUE(a->writes.empty());
    lb.Warn("other");  // a line for another sink: a's lines go first
    ASSERT_EQ(a->writes.size(), 1u);
    EXPECT_EQ(msgs(a->writes[0]), (std::vector<std::string>{"one", "two", "three"}));
    // Going back to the first sink pushes out the line held for b, which keeps the order across
    // sinks.
    la.Warn("four");
    EXPECT_EQ(b->writes.size(), 1u);
  }
  // The end of the outer batch wrote the one line still held, "four".
  ASSERT_EQ(a->writes.size(), 2u);
  EXPECT_EQ(msgs(a->writes[1]), std::vector<std::string>{"four"});
  EXPECT_EQ(msgs(b->writes[0]), std::vector<std::string>{"other"});
  la.Warn("five");  // no batch: a write per line
  EXPECT_EQ(a->writes.size(), 3u);

  // Lines logged on another thread during a batch are not held by it.
  {
    LineBatch batch;
    // Joining first makes sure the line has been written before the count, while the batch on this
    // thread is still open.
    std::thread([&] { la.Warn("elsewhere"); }).join();
    EXPECT_EQ(a->writes.size(), 4u);
  }
}

TEST(LineBatchTest, ABurstGoesOutInBoundedWritesAndASinkOfSingleLinesGetsLines) {
  auto many = std::make_shared<Writes>();
  auto single = std::make_shared<Capture>();  // knows only Write: takes the lines one by one
  for (const std::shared_ptr<Sink>& sink : {std::shared_ptr<Sink>(many), std::shared_ptr<Sink>(single)}) {
    Logger l(std::make_shared<TextHandler>(sink));
    // Declared after the logger, so it is destroyed first and writes its remaining lines while
    // logger and sink still exist.
    LineBatch batch;
    for (int i = 0; i < 2000; ++i) l.Warn("skipping file", {{"i", i}});
  }
  ASSERT_EQ(single->lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(single->lines[i].ends_with(fmt::format(" i={}\n", i))) << single->lines[i];
  }
  std::string joined;
  for (const auto& w : many->writes) {
    // The 200 spare bytes leave room for the line that carries a batch past its limit.
    EXPECT_LT(w.size(), kLineBatchBytes + 200);
    EXPECT_TRUE(w.ends_with("\n"));
    joined += w;
  }
  EXPECT_GT(many->writes.size(), 1u);
  // Fewer than 20 writes for 2000 lines means over 100 lines a write on average, so batching
  // really happens.
  EXPECT_LT(many->writes.size(), 2000u / 100);
  // Walks the joined text line by line, expecting number i at the end of line i. A lost, repeated
  // or swapped line breaks the match, and the final count catches a missing tail.
  size_t i = 0;
  for (size_t at = 0; at < joined.size(); ++i) {
    const size_t end = joined.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(joined.substr(at, end - at).ends_with(fmt::format(" i={}", i)));
    at = end + 1;
  }
  EXPECT_EQ(i, 2000u);
}

}  // namespace
}  // namespace orlank::logging
