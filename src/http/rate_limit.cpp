/*
 * Paces uploads by booking their bytes on a virtual timeline, tat_, shared by the callers of one
 * limiter. Set checks and stores a limit; Take asks inForceLocked whether it applies now and, if
 * so, moves tat_ forward by the time the granted bytes cost. Take only reports the delay; Acquire
 * sleeps it out after the lock is released. configured_ lets Take and InForce skip the lock when
 * no rate is set.
 */
#include "http/rate_limit.h"

#include "core/mutex.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace orlank::http {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_wday, tm.tm_hour * 60 + tm.tm_min};
}

bool LimitHours::Covers(LocalTime t) const {
  // The second modulo keeps the index in 0..6: the day before Sunday is -1, which becomes (-1 + 7)
  // % 7 = 6, Saturday.
  const auto day = [&](int w) { return days[static_cast<size_t>((w % 7 + 7) % 7)]; };
  if (fromMinute < toMinute) return day(t.weekday) && t.minute >= fromMinute && t.minute < toMinute;
  // Crosses midnight: the evening of a chosen day, or the morning after one.
  return (day(t.weekday) && t.minute >= fromMinute) || (day(t.weekday - 1) && t.minute < toMinute);
}

core::Status ValidateUploadLimit(const UploadLimit& l) {
  if (l.mbps == 0) return core::Ok();
  // NaN fails both comparisons and would pass as in range, hence isfinite.
  if (!std::isfinite(l.mbps) || l.mbps < kMinLimitMbps || l.mbps > kMaxLimitMbps) {
    return core::Failf("upload limit: mbps must be between {} and {}: {}", kMinLimitMbps, kMaxLimitMbps, l.mbps);
  }
  if (!l.hours) return core::Ok();
  const LimitHours& h = *l.hours;
  for (int m : {h.fromMinute, h.toMinute}) {
    if (m < 0 || m >= 24 * 60) return core::Failf("upload limit: minute out of range: {}", m);
  }
  if (std::none_of(h.days.begin(), h.days.end(), [](bool d) { return d; })) {
    return core::Fail("upload limit: hours need at least one day");
  }
  // Covers would read equal ends as crossing midnight, a full 24 hours from each chosen day.
  if (h.fromMinute == h.toMinute) {
    return core::Failf("upload limit: hours from and to are the same: {:02}:{:02}", h.fromMinute / 60, h.fromMinute % 60);
  }
  return core::Ok();
}

RateLimiter::RateLimiter(Clocks clocks) : clocks_(std::move(clocks)) {}

core::Status RateLimiter::Set(const UploadLimit& l) {
  if (auto st = ValidateUploadLimit(l); !st) return st;
  core::MutexLock lk(mu_);
  // Setting the same limit again leaves tat_ alone, so earlier bookings still count.
  if (limit_ != l) {
    limit_ = l;
    // A new rate starts from now: no debt or credit carried over from the old one.
    tat_ = clocks_.steady();
    hoursChecked_ = false;
  }
  configured_.store(l.mbps > 0, std::memory_order_release);
  return core::Ok();
}

UploadLimit RateLimiter::Get() const {
  core::MutexLock lk(mu_);
  return limit_;
}

bool RateLimiter::inForceLocked(core::Clock::time_point now) {
  if (limit_.mbps <= 0) return false;
  if (!limit_.hours) return true;
  if (!hoursChecked_ || now - hoursCheckedAt_ >= kHoursRecheck || now < hoursCheckedAt_) {
    hoursCover_ = limit_.hours->Covers(clocks_.local(clocks_.wall()));
    hoursCheckedAt_ = now;
    hoursChecked_ = true;
  }
  return hoursCover_;
}

bool RateLimiter::InForce() {
  if (!configured_.load(std::memory_order_acquire)) return false;
  core::MutexLock lk(mu_);
  return inForceLocked(clocks_.steady());
}

RateLimiter::Grant RateLimiter::Take(size_t want) {
  if (want == 0) return {};
  if (!configured_.load(std::memory_order_acquire)) return {want, {}};
  core::MutexLock lk(mu_);
  const auto now = clocks_.steady();
  if (!inForceLocked(now)) {
    tat_ = now;  // the window opens with no stored credit
    return {want, {}};
  }
  const double rate = limit_.BytesPerSecond();
  if (tat_ < now - kMaxCredit) tat_ = now - kMaxCredit;
  // Taken before tat_ moves: a caller waits for earlier bookings, not for its own bytes.
  const auto wait = tat_ > now ? std::chrono::nanoseconds(tat_ - now) : std::chrono::nanoseconds(0);
  const auto grantCap = static_cast<size_t>(rate * std::chrono::duration<double>(kMaxGrantTime).count());
  // At 8 Mbps the rate is 1,000,000 bytes/s, so a grant is at most 50,000 bytes and costs 50 ms;
  // at 1 Mbps the cap of 6,250 gives way to the 16,384 floor, about 131 ms.
  const size_t bytes = std::min(want, std::max(kMinGrantBytes, grantCap));
  tat_ += std::chrono::duration_cast<core::Clock::duration>(std::chrono::duration<double>(static_cast<double>(bytes) / rate));
  return {bytes, wait};
}

core::Result<size_t> RateLimiter::Acquire(const core::ContextPtr& ctx, size_t want) {
  Grant g = Take(want);
  // A wait cut short does not give the booking back; tat_ keeps its cost.
  if (g.wait > std::chrono::nanoseconds(0) &&
      !core::SleepFor(ctx, std::chrono::duration_cast<core::Duration>(g.wait))) {
    return core::Fail(*ctx->Err());
  }
  return g.bytes;
}

RateLimiter& ProcessUploadLimiter() {
  static RateLimiter limiter;
  return limiter;
}

}  // namespace orlank::http
