/*
 * Converts the stored upload limit into the limiter's form, stopping at the first bad field.
 * Weekday numbers become flags, clock texts become minutes since midnight, and the assembled limit
 * goes through http::ValidateUploadLimit last.
 */
#include "app/upload_limit.h"

#include "core/strings.h"

namespace orlank::app {
namespace {

// Needs exactly five characters: "09:30" gives 9 * 60 + 30 = 570, while "9:30" and "24:00" fail.
core::Result<int> parseClock(const std::string& t) {
  auto bad = [&] { return core::Fail(core::Errorf("upload limit: bad time {}", core::Quote(t))); };
  if (t.size() != 5 || t[2] != ':') return bad();
  for (size_t i : {0, 1, 3, 4}) {
    if (t[i] < '0' || t[i] > '9') return bad();
  }
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return bad();
  return h * 60 + m;
}

}  // namespace

core::Result<http::UploadLimit> ToUploadLimit(const config::UploadLimitSetting& s) {
  http::UploadLimit l;
  // A disabled setting yields the default limit, with its other fields left unchecked.
  if (!s.enabled) return l;
  l.mbps = s.mbps;
  if (s.mbps == 0) return core::Fail(core::Errorf("upload limit: mbps must be between {} and {}: 0", http::kMinLimitMbps, http::kMaxLimitMbps));
  if (s.scheduled) {
    http::LimitHours h;
    for (int d : s.days) {
      if (d < 0 || d > 6) return core::Fail(core::Errorf("upload limit: bad weekday {}", d));
      // The range check above keeps this index within seven days; a repeated day changes nothing.
      h.days[static_cast<size_t>(d)] = true;
    }
    auto from = parseClock(s.from);
    if (!from) return core::Fail(from.error());
    auto to = parseClock(s.to);
    if (!to) return core::Fail(to.error());
    h.fromMinute = *from;
    h.toMinute = *to;
    l.hours = h;
  }
  if (auto st = http::ValidateUploadLimit(l); !st) return core::Fail(st.error());
  return l;
}

}  // namespace orlank::app
