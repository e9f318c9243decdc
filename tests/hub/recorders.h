// Test helpers for the account-service package: an emitter that records the
// events the units send, a logger that records its lines, and a bounded wait
// for conditions reached on other tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "logging/logger.h"
#include "shellutil/emit.h"

namespace orlank::hub::testing {

struct Event {
  std::string name;
  core::Json arg;  // null when the event has no argument
};

// Records every event handed to its emitter, in order. Thread-safe.
class EventRecorder {
 public:
  shellutil::Emitter Emitter() {
    return [this](const core::ContextPtr&, const std::string& name,
                  const shellutil::EventArgs& args) {
      std::lock_guard lk(mu_);
      events_.push_back({name, args.empty() ? core::Json() : args.front()});
    };
  }
  // Adds a marker of the test's own (for ordering against events).
  void Mark(std::string name) {
    std::lock_guard lk(mu_);
    events_.push_back({std::move(name), core::Json()});
  }
  std::vector<Event> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  std::vector<Event> Named(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  size_t Count(std::string_view name) const { return Named(name).size(); }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A structured logger whose lines are kept for the test. Thread-safe.
class LogRecorder {
 public:
  LogRecorder() : sink_(std::make_shared<Sink>()) {}
  logging::Logger Logger() const {
    return logging::Logger(std::make_shared<logging::TextHandler>(sink_));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  // Lines holding every one of the given fragments.
  size_t Count(std::initializer_list<std::string_view> fragments) const {
    size_t n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      if (all) ++n;
    }
    return n;
  }

 private:
  struct Sink : logging::Sink {
    void Write(std::string_view line) override {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

// ThreadSanitizer slows every thread several times over: the deadlines of
// waits for other tasks grow with it, what they wait for stays the same.
#if defined(__SANITIZE_THREAD__)
#define ORLANK_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORLANK_TEST_UNDER_TSAN 1
#endif
#endif
#ifdef ORLANK_TEST_UNDER_TSAN
inline constexpr int kDeadlineScale = 5;
#else
inline constexpr int kDeadlineScale = 1;
#endif

// A deadline for a wait on other tasks, grown under ThreadSanitizer.
template <class Rep, class Period>
constexpr std::chrono::milliseconds Deadline(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d) * kDeadlineScale;
}

// Waits until pred holds (checked every millisecond); false after `limit`
// (grown under ThreadSanitizer).
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + Deadline(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orlank::hub::testing
