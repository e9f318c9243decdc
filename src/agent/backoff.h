// Waits between attempts, and the back-off for an extract handed out again.
//
// Every wait of the package goes through a SleepFunc, so tests inject a
// clock that records the requested delays and returns at once. The real one
// (RealSleep) waits on the run's context: a cancelled run ends a wait at once
// (a stop never waits out a back-off), and the function reports the time
// actually waited.
//
// ConsecutiveBackoff: the same key seen again in a row waits 2^count units
// (2, 4, 8, 16 seconds, then max, however large count grows); any other key
// starts afresh without waiting. Not thread-safe: it belongs to one
// coordinator and is used only from its run task.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"

namespace orlank::agent {

// Waits d or until ctx is done; returns the time actually waited.
using SleepFunc = std::function<core::Duration(const core::ContextPtr& ctx, core::Duration d)>;
SleepFunc RealSleep();
// f when set, else RealSleep().
core::Duration SleepWith(const SleepFunc& f, const core::ContextPtr& ctx, core::Duration d);

inline constexpr core::Duration kBackoffMax = std::chrono::seconds(30);
inline constexpr core::Duration kBackoffUnit = std::chrono::seconds(1);

// unit * 2^exp, capped at max (no overflow for any exp).
core::Duration CappedDoubling(core::Duration unit, int exp, core::Duration max);

class ConsecutiveBackoff {
 public:
  explicit ConsecutiveBackoff(core::Duration max = kBackoffMax, core::Duration unit = kBackoffUnit,
                              SleepFunc sleep = {})
      : max_(max), unit_(unit), sleep_(std::move(sleep)) {}

  // See the file comment. Returns the time waited (zero for a new key).
  core::Duration Wait(const core::ContextPtr& ctx, const std::string& key);

 private:
  std::string lastKey_;
  bool seenAny_ = false;
  int count_ = 0;
  core::Duration max_;
  core::Duration unit_;
  SleepFunc sleep_;
};

}  // namespace orlank::agent
