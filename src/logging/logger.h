// The two process-wide loggers every module writes through.
//
// Structured: Default().Info("log upload completed", {{"snapshot", path}})
// writes one key=value line:
//   time=2025-03-04T10:11:12Z level=INFO msg="log upload completed" snapshot=/tmp/x
// Records below INFO are dropped. Keys and values are quoted (Go %q style)
// when empty or when they hold a space, "=", a quote, a non-printing
// character or invalid UTF-8. An Error value is written as its message.
//
// Plain: Printf("Warning: failed to load config: {}", err) writes
//   <prefix>YYYY/MM/DD HH:MM:SS <text>\n   (local time; prefix set by the log manager)
//
// Both write to standard error until the log manager installs its file
// (SetDefault / SetPlainOutput). Every call is thread-safe; a line reaches
// its sink in one write, so lines of both kinds interleave only whole.
// Within a LineBatch, one write may carry several whole lines.
// Never log tokens, codes, secrets or passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/timeutil.h"

namespace orlank::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using AttrValue = std::variant<std::string, int64_t, uint64_t, double, bool, core::Error,
                               core::WallTime, std::chrono::nanoseconds>;

struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, core::Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, core::WallTime v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v)
      : key(std::move(k)),
        value(std::is_signed_v<I> ? AttrValue(static_cast<int64_t>(v))
                                  : AttrValue(static_cast<uint64_t>(v))) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)),
        value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

// A byte sink for log lines. Write gets one whole line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Several whole lines, each ending in "\n". This default hands them to
  // Write one by one; a sink that can take them in one write overrides it.
  virtual void WriteLines(std::string_view lines);
};
// The standard error stream.
std::shared_ptr<Sink> StderrSink();
// The standard output stream. Like StderrSink it never fails: a console that
// cannot be written drops the line.
std::shared_ptr<Sink> StdoutSink();

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(core::WallTime t, Level level, std::string_view msg,
                      const std::vector<Attr>& attrs) = 0;
  // A handler that writes `attrs` before each record's own attributes.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
};

// The key=value text handler described above, writing to one sink.
class TextHandler : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<Sink> sink, Level minLevel = Level::Info);
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(core::WallTime t, Level level, std::string_view msg,
              const std::vector<Attr>& attrs) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_;
  std::vector<Attr> pre_;
};

// Formats one record as a line (with the final newline); exposed for tests.
std::string FormatRecord(core::WallTime t, Level level, std::string_view msg,
                         const std::vector<Attr>& pre, const std::vector<Attr>& attrs);
// The key or value text with quoting applied.
std::string QuoteIfNeeded(std::string_view s);

class Logger {
 public:
  Logger() = default;  // an empty logger writes through Default()
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  void Log(Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Error, msg, std::move(attrs)); }
  Logger With(std::vector<Attr> attrs) const;
  explicit operator bool() const { return h_ != nullptr; }

 private:
  std::shared_ptr<Handler> h_;
};

// While a LineBatch lives, the lines that its thread writes (through a
// TextHandler or the plain logger) are gathered and reach their sink several
// at a time (Sink::WriteLines): once kLineBatchBytes have gathered, before a
// line for another sink, and when the batch ends. For bursts of one line per
// item, such as one per skipped file, where a write per line (two, with the
// log manager's file and console) costs more than the work the line reports.
// The lines of the thread keep their order and their own times; a line of
// another thread may come between two writes of a batch. A batch made while
// another lives on the thread joins it. Not movable; ends on its thread.
inline constexpr size_t kLineBatchBytes = 64 * 1024;
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
};

// The process-wide default structured logger.
Logger Default();
void SetDefault(Logger l);

// The process-wide plain logger.
void SetPlainOutput(std::shared_ptr<Sink> sink, std::string prefix);
void PlainPrint(std::string_view text);
template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  PlainPrint(fmt::format(f, std::forward<Args>(args)...));
}
// The plain line as written: prefix, local "YYYY/MM/DD HH:MM:SS ", text, "\n".
std::string FormatPlainLine(std::string_view prefix, core::WallTime t, std::string_view text);

// True while ORLANK_AUTH_DEBUG is exactly "1" (checked at each call).
bool AuthDebugEnabled();
// Printf only under AuthDebugEnabled().
template <class... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (AuthDebugEnabled()) PlainPrint(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace orlank::logging
