/*
 * Picks a content type by comparing the lowercased extension, dot included, with a small fixed
 * table, and falls back to a generic binary type.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

#include "core/path.h"
#include "core/strings.h"

namespace orlank::shell {

std::string_view ContentTypeFor(std::string_view path) {
  // The size must match the rows: a row too few leaves a pair of empty views, which an empty
  // extension would match.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  std::string ext = core::ToLowerASCII(core::Ext(path));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

}  // namespace orlank::shell
