// Slash-separated path manipulation (Go's path/filepath on a "/" system).
// A backslash is an ordinary character of a Linux file name.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::core {

// Lexically shortest equivalent: "a//b/../c/." -> "a/c"; "" -> ".".
std::string CleanPath(std::string_view p);
// Joins non-empty elements with "/" and cleans the result; "" when all are empty.
template <class... S>
std::string JoinPath(const S&... parts);
std::string JoinPath2(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("a/b" -> "a", "b" -> ".").
std::string DirName(std::string_view p);
// The last element ("a/b/" -> "b", "" -> ".", "/" -> "/").
std::string BaseName(std::string_view p);
// The extension with the dot ("a.tar.gz" -> ".gz"), "" when none.
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// Absolute and cleaned, against the working directory.
Result<std::string> AbsPath(std::string_view p);
// target relative to base, both cleaned; fails when it cannot be expressed.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// True when rel leaves its root: "..", "../x" or an absolute path.
bool EscapesRoot(std::string_view rel);

template <class... S>
std::string JoinPath(const S&... parts) {
  std::string out;
  for (std::string_view p : {std::string_view(parts)...}) out = JoinPath2(out, p);
  return out;
}

}  // namespace orlank::core
