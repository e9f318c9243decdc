// UTF-8 decoding with Go's rules: an invalid or short sequence decodes as
// U+FFFD with width 1, so a scan always makes progress.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orlank::core {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of s and its width in bytes; (kRuneError, 1) when invalid,
// (kRuneError, 0) when s is empty.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);
// s with every byte that is not part of valid UTF-8 written as \xNN (two
// lower-case hex digits), the way Go's %q shows it; valid text is unchanged.
// For showing a file name that is only bytes in JSON, where those bytes would
// otherwise all become U+FFFD and different names one.
std::string EscapeInvalidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);
// A close approximation of Go's unicode.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);

}  // namespace orlank::core
