/*
 * Turns a key that repeats in a row into growing waits: Wait counts the repeats, CappedDoubling
 * makes a delay of the count, and SleepWith spends it.
 */
#include "agent/backoff.h"

namespace orlank::agent {

SleepFunc RealSleep() {
  return [](const core::ContextPtr& ctx, core::Duration d) {
    auto start = core::Clock::now();
    (void)core::SleepFor(ctx, d);
    return core::Clock::now() - start;
  };
}

core::Duration SleepWith(const SleepFunc& f, const core::ContextPtr& ctx, core::Duration d) {
  if (f) return f(ctx, d);
  static const SleepFunc real = RealSleep();
  return real(ctx, d);
}

core::Duration CappedDoubling(core::Duration unit, int exp, core::Duration max) {
  core::Duration d = unit;
  for (int i = 0; i < exp; ++i) {
    // Tested before each doubling, so d stays below twice max: 1 s with exp 5 and max 30 s goes 1,
    // 2, 4, 8, 16, 32 and gives 30 s.
    if (d >= max) return max;
    d *= 2;
  }
  return d > max ? max : d;
}

core::Duration ConsecutiveBackoff::Wait(const core::ContextPtr& ctx, const std::string& key) {
  if (seenAny_ && key == lastKey_) {
    if (count_ < 1'000'000) ++count_;
    return SleepWith(sleep_, ctx, CappedDoubling(unit_, count_, max_));
  }
  lastKey_ = key;
  seenAny_ = true;
  count_ = 0;
  return core::Duration::zero();
}

}  // namespace orlank::agent
