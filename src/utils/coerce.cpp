#include "utils/coerce.h"

#include <charconv>
#include <cmath>

namespace orlank::utils {

std::string CoerceString(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::string:
      return v.get<std::string>();
    case core::Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case core::Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case core::Json::value_t::number_float: {
      double f = v.get<double>();
      if (std::isnan(f)) return "NaN";
      if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
      // 2^63 is the first value that does not survive the round trip.
      if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(f));
      }
      // Go's %v for a float64: shortest 'g' form with exponent at < -4 or >= 21.
      double a = std::fabs(f);
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, f,
                             (a < 1e-4 || a >= 1e21) ? std::chars_format::scientific
                                                     : std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    default:
      return "";
  }
}

}  // namespace orlank::utils
