// Wall-clock time in the forms our peers use.
//
// WallNow is the one place the program reads the wall clock, so tests can pin
// it (SetWallClockForTesting) when a file name or a line carries the time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::core {

using WallTime = std::chrono::system_clock::time_point;

WallTime WallNow();
// Replaces the wall clock; pass nullptr to restore the real one.
void SetWallClockForTesting(std::function<WallTime()> now);

// RFC 3339 in UTC with whole seconds: "2025-03-04T10:11:12Z".
std::string FormatRFC3339(WallTime t);
// RFC 3339 in UTC with nanoseconds, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339Nano(WallTime t);
// Accepts "Z" or a numeric offset, with or without a fraction.
Result<WallTime> ParseRFC3339(std::string_view s);
// strftime-style formatting in UTC or local time, plus microseconds on request.
std::string FormatUTC(WallTime t, const char* strftimeFormat);
std::string FormatLocal(WallTime t, const char* strftimeFormat);
int64_t UnixMillis(WallTime t);

}  // namespace orlank::core
