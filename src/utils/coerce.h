// Loosely typed JSON values to text.
#pragma once

#include <string>

#include "core/json.h"

namespace orlank::utils {

// null -> ""; string -> itself; integer -> decimal digits; a float with no
// fraction that fits 64 bits -> its integer digits (12345.0 -> "12345");
// other floats -> shortest general form, in exponent form when the decimal
// exponent is below -4 or at least 6 ("12.5", "0.0001", "1e-05",
// "1.2345675e+06", "1e+19", "NaN", "+Inf");
// booleans, objects and arrays -> "".
std::string CoerceString(const core::Json& v);

}  // namespace orlank::utils
