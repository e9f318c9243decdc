/*
 * Turns structured records and plain text into single lines and hands them to a sink. A structured
 * call goes from Logger::Log, which checks the level and reads the clock, through the handler to
 * FormatRecord; a plain one goes through PlainPrint and FormatPlainLine. Both meet in writeLine,
 * which writes at once or, inside a LineBatch, gathers the line on the calling thread. gMu guards
 * the default logger and the plain output and is released before a line is written, so slow output
 * does not hold up other callers.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <cstdlib>

#include "core/mutex.h"
#include "core/sysio.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "core/utf8.h"

namespace orlank::logging {
namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = core::sys::Write(fd_, line.data(), line.size());
      if (n <= 0) return;  // a console that cannot be written never fails a log call
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  void WriteLines(std::string_view lines) override { Write(lines); }

 private:
  int fd_;
};

// The lines gathered on this thread while a LineBatch lives.
struct BatchState {
  int depth = 0;
  std::shared_ptr<Sink> sink;  // where the gathered lines go
  std::string lines;
};

BatchState& threadBatch() {
  thread_local BatchState b;
  return b;
}

// The sink is null until writeLine has stored one, so a batch that gathered nothing must not reach
// WriteLines. Dropping the sink at the end keeps an idle thread from holding it alive.
void flushBatch(BatchState& b) {
  if (!b.lines.empty()) b.sink->WriteLines(b.lines);
  b.lines.clear();
  b.sink.reset();
}

// One line to sink, now or as part of this thread's batch.
void writeLine(const std::shared_ptr<Sink>& sink, std::string_view line) {
  BatchState& b = threadBatch();
  if (b.depth == 0) {
    sink->Write(line);
    return;
  }
  // The first line of a batch also comes here: b.sink is null, the flush writes nothing, and the
  // sink is set. On a real change of sink the older lines go out first, which keeps the thread's
  // order.
  if (b.sink != sink) {
    flushBatch(b);
    b.sink = sink;
  }
  b.lines += line;
  // The line is added before the test, so a write can exceed the limit: 65,500 gathered bytes plus
  // a line of 100 go out as 65,600. The sink stays set for the lines that follow.
  if (b.lines.size() >= kLineBatchBytes) {
    b.sink->WriteLines(b.lines);
    b.lines.clear();
  }
}

core::Mutex gMu;
Logger gDefault;
std::shared_ptr<Sink> gPlainSink;
std::string gPlainPrefix;

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = core::DecodeRune(s.substr(i));
    // Width 1 sets a byte that does not decode apart from a replacement character that the text
    // really holds, which takes three bytes in UTF-8.
    if (r == core::kRuneError && n == 1) return true;
    if (r == ' ' || r == '=' || r == '"' || !core::IsPrintRune(r)) return true;
    i += n;
  }
  return false;
}

// Appends s as QuoteIfNeeded gives it. Lines are formatted by the
// thousand in bursts (one per skipped file), so texts of printable ASCII,
// nearly all of them, are handled here byte by byte; any other byte takes
// the rune-by-rune path.
void appendQuotedIfNeeded(std::string& out, std::string_view s) {
  bool quote = s.empty();
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      out += QuoteIfNeeded(s);
      return;
    }
    quote = quote || c == ' ' || c == '=' || c == '"';
  }
  if (!quote) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    // A backslash is escaped here but does not itself call for quotes: a\b is written as it
    // stands, while a\b c becomes "a\\b c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The time field's text, worked out once per second on each thread.
void appendTime(std::string& out, core::WallTime t) {
  thread_local core::WallTime second{};
  thread_local std::string text;
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  // The empty test covers the first call on a thread: a time in the epoch's first second would
  // equal the zero value of second and append nothing.
  if (text.empty() || s != second) {
    second = s;
    text = core::FormatRFC3339(s);
  }
  out += text;
}

std::string valueText(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, core::Error>) {
          return x.Message();
        } else if constexpr (std::is_same_v<T, core::WallTime>) {
          return core::FormatRFC3339(x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return core::FormatDuration(x);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

// A task that ends by an exception leaves an error line in the log (and so in
// the uploaded snapshot) rather than only on a console nobody reads.
void logUncaught(std::string_view task, std::string_view what) {
  Default().Error("uncaught exception in task", {{"task", task}, {"error", what}});
}
// The comma expression makes the registration run as this constant is initialised, after gMu and
// gDefault above it, which logUncaught reaches through Default().
[[maybe_unused]] const bool kUncaughtHandlerInstalled = (core::SetUncaughtHandler(&logUncaught), true);

const char* levelText(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void Sink::WriteLines(std::string_view lines) {
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const size_t n = end == std::string_view::npos ? lines.size() : end + 1;
    Write(lines.substr(0, n));
    lines.remove_prefix(n);
  }
}

LineBatch::LineBatch() { ++threadBatch().depth; }

LineBatch::~LineBatch() {
  BatchState& b = threadBatch();
  // Only the outermost batch flushes: with two alive the count goes from 2 to 1 and the lines
  // stay, then from 1 to 0 and they go out.
  if (--b.depth == 0) flushBatch(b);
}

std::shared_ptr<Sink> StderrSink() {
  static auto s = std::make_shared<FdSink>(2);
  return s;
}

std::shared_ptr<Sink> StdoutSink() {
  static auto s = std::make_shared<FdSink>(1);
  return s;
}

std::string QuoteIfNeeded(std::string_view s) {
  return needsQuoting(s) ? core::Quote(s) : std::string(s);
}

std::string FormatRecord(core::WallTime t, Level level, std::string_view msg,
                         const std::vector<Attr>& pre, const std::vector<Attr>& attrs) {
  std::string line;
  line.reserve(160);
  line += "time=";
  appendTime(line, t);
  line += " level=";
  line += levelText(level);
  line += " msg=";
  appendQuotedIfNeeded(line, msg);
  for (const auto* list : {&pre, &attrs}) {
    for (const auto& a : *list) {
      line += ' ';
      appendQuotedIfNeeded(line, a.key);
      line += '=';
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        appendQuotedIfNeeded(line, *text);
      } else {
        appendQuotedIfNeeded(line, valueText(a.value));
      }
    }
  }
  line += '\n';
  return line;
}

TextHandler::TextHandler(std::shared_ptr<Sink> sink, Level minLevel)
    : sink_(std::move(sink)), min_(minLevel) {}

void TextHandler::Handle(core::WallTime t, Level level, std::string_view msg,
                         const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  writeLine(sink_, FormatRecord(t, level, msg, pre_, attrs));
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(sink_, min_);
  h->pre_ = pre_;
  for (auto& a : attrs) h->pre_.push_back(std::move(a));
  return h;
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!h_) {
    Logger d = Default();
    if (d.h_) d.Log(level, msg, std::move(attrs));
    return;
  }
  if (!h_->Enabled(level)) return;
  h_->Handle(core::WallNow(), level, msg, attrs);
}

// Log on an empty logger looks up the default at each call, but this binds to the current
// default's handler for good; a later SetDefault does not reach the result.
Logger Logger::With(std::vector<Attr> attrs) const {
  const Logger base = h_ ? *this : Default();
  return Logger(base.h_->WithAttrs(std::move(attrs)));
}

Logger Default() {
  core::MutexLock lk(gMu);
  // Fills in an empty default, whether none was set or SetDefault was given an empty logger, so
  // the result has a handler, which With relies on.
  if (!gDefault) gDefault = Logger(std::make_shared<TextHandler>(StderrSink()));
  return gDefault;
}

void SetDefault(Logger l) {
  core::MutexLock lk(gMu);
  gDefault = std::move(l);
}

// Sink and prefix change under one lock, so PlainPrint cannot pair a new sink with an old prefix.
// A null sink means standard error.
void SetPlainOutput(std::shared_ptr<Sink> sink, std::string prefix) {
  core::MutexLock lk(gMu);
  gPlainSink = std::move(sink);
  gPlainPrefix = std::move(prefix);
}

std::string FormatPlainLine(std::string_view prefix, core::WallTime t, std::string_view text) {
  std::string line(prefix);
  line += core::FormatLocal(t, "%Y/%m/%d %H:%M:%S ");
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void PlainPrint(std::string_view text) {
  std::shared_ptr<Sink> sink;
  std::string prefix;
  {
    core::MutexLock lk(gMu);
    sink = gPlainSink ? gPlainSink : StderrSink();
    prefix = gPlainPrefix;
  }
  writeLine(sink, FormatPlainLine(prefix, core::WallNow(), text));
}

bool AuthDebugEnabled() {
  const char* v = std::getenv("ORLANK_AUTH_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace orlank::logging
