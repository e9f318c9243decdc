// Text helpers that match what our peers and log readers expect.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orlank::core {

// A double-quoted literal with backslash escapes (Go's %q / strconv.Quote):
// \a \b \f \n \r \t \v \\ \", \xNN for invalid bytes, \uNNNN or \UNNNNNNNN
// for non-printable runes; printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// Go's Duration.String: "0s", "1.5s", "250ms", "3m0s", "1h2m3s", "2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLowerASCII(std::string_view s);
std::string TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace orlank::core
