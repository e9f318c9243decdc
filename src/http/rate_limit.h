// The upload speed limit: one cap on the bytes per second that every upload
// of the process sends together (zip parts, cabinet files, manifests, log
// snapshots), optionally in force only during set hours of the week.
//
// Owner: the process. ProcessUploadLimiter() is the one instance; the
// transport draws every streamed request body from it (Request::limiter
// overrides it, for tests), and the App sets it from the user's preference at
// start and on every change. A change takes effect with the next piece of
// body a transfer asks for, so a running upload follows it at once.
//
// How the cap is held: a shared budget of virtual time (GCRA). A transfer
// asks Take for the bytes it wants to send; the limiter books a piece (at
// most kMaxGrantTime worth of the rate, at least kMinGrantBytes) in the
// budget's next free slot and says how long to wait before sending it.
// Concurrent transfers share one budget, so together they send at the cap;
// because each wait is a booking, waiting transfers are served in the order
// they asked and none can starve another. Idle time builds up at most
// kMaxCredit of credit, so a burst after a pause stays small and the average
// over any minute stays within a fraction of a percent of the cap.
//
// Hours: a window [from, to) of local wall-clock time on chosen weekdays.
// A window whose end is not after its start crosses midnight: it opens at
// `from` on a chosen day and closes at `to` the next morning. Local time is
// read afresh from the wall clock (via localtime_r, so the system's time zone
// and its daylight-saving changes apply): on the day clocks go forward a
// window still opens at the first wall-clock minute at or after `from`, and
// on the day they go back the repeated hour is simply inside or outside the
// window by its wall-clock reading.
//
// Clocks are injectable (Clocks): the budget runs on a steady clock, the
// hours on the wall clock. Thread-safe: every method may be called from any
// thread; Take takes a short lock only while a limit is configured.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace orlank::http {

// Bounds of a configured rate, in megabits (10^6 bits) per second.
inline constexpr double kMinLimitMbps = 0.1;
inline constexpr double kMaxLimitMbps = 100000;
// One grant covers at most this much time at the configured rate...
inline constexpr std::chrono::milliseconds kMaxGrantTime{50};
// ...but never fewer bytes than this (a slow cap still moves useful pieces).
inline constexpr size_t kMinGrantBytes = 16 * 1024;
// Credit an idle limiter keeps for a transfer that comes back.
inline constexpr std::chrono::milliseconds kMaxCredit{100};
// How long an evaluation of the hours is reused before local time is read again.
inline constexpr std::chrono::seconds kHoursRecheck{1};

// Local wall-clock time, as the hours need it.
struct LocalTime {
  int weekday = 0;  // 0 = Sunday ... 6 = Saturday
  int minute = 0;   // minutes since local midnight, 0..1439
};
// The local time of an instant in the process's time zone.
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

struct LimitHours {
  std::array<bool, 7> days{};  // by weekday, 0 = Sunday
  int fromMinute = 8 * 60;     // 0..1439
  int toMinute = 18 * 60;      // 0..1439; not after fromMinute: crosses midnight
  // Whether the window covers this local time.
  bool Covers(LocalTime t) const;
  bool operator==(const LimitHours&) const = default;
};

struct UploadLimit {
  double mbps = 0;  // 0: no limit
  std::optional<LimitHours> hours;  // none: all the time
  bool operator==(const UploadLimit&) const = default;
  // Bytes per second of mbps (a megabit is 125,000 bytes).
  double BytesPerSecond() const { return mbps * 125000.0; }
};

// An error naming the bad value when the limit cannot be applied:
// "upload limit: mbps must be between 0.1 and 100000: <v>", "upload limit:
// hours need at least one day", "upload limit: hours from and to are the
// same: <hh:mm>", "upload limit: minute out of range: <m>".
core::Status ValidateUploadLimit(const UploadLimit& l);

struct Clocks {
  std::function<core::Clock::time_point()> steady = [] { return core::Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<LocalTime(std::chrono::system_clock::time_point)> local = ToLocalTime;
};

class RateLimiter {
 public:
  explicit RateLimiter(Clocks clocks = {});

  // Replaces the limit (mbps 0: none). An invalid limit is refused and the
  // old one stays.
  core::Status Set(const UploadLimit& l);
  UploadLimit Get() const;
  // Whether the cap holds back uploads right now (configured, and inside the
  // hours when it has some).
  bool InForce();

  struct Grant {
    size_t bytes = 0;                  // booked for this transfer
    std::chrono::nanoseconds wait{0};  // send them after this long (0: now)
  };
  // Books up to want bytes (at least one when want > 0); want 0 gives 0
  // bytes and no wait. Booked bytes count against the cap whether or not
  // they are sent.
  Grant Take(size_t want);

  // Takes and waits out the booking: up to want bytes that may be sent now (for callers without an event
  // loop of their own); the context's end returns its error.
  core::Result<size_t> Acquire(const core::ContextPtr& ctx, size_t want);

 private:
  bool inForceLocked(core::Clock::time_point now) REQUIRES(mu_);

  Clocks clocks_;
  std::atomic<bool> configured_{false};  // a fast path for the common "no limit"
  mutable core::Mutex mu_;
  UploadLimit limit_ GUARDED_BY(mu_);
  core::Clock::time_point tat_ GUARDED_BY(mu_) {};          // theoretical arrival time
  core::Clock::time_point hoursCheckedAt_ GUARDED_BY(mu_) {};
  bool hoursChecked_ GUARDED_BY(mu_) = false;
  bool hoursCover_ GUARDED_BY(mu_) = false;
};

// The limiter every upload of the process draws from.
RateLimiter& ProcessUploadLimiter();

}  // namespace orlank::http
