#include "utils/coerce.h"

#include <charconv>
#include <cmath>
#include <string_view>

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
      // Go's %v for a float64: the shortest digits that read back, in
      // exponent form when the decimal exponent is below -4 or at least 6
      // ("1e+06", "1e-05"), otherwise plain ("123456.5", "0.0001").
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
      std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
      int exp = 0;
      size_t e = sci.find('e');
      std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
      if (exp < -4 || exp >= 6) return std::string(sci);
      r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    default:
      return "";
  }
}

}  // namespace orlank::utils
