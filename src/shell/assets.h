// The embedded frontend: files of the built page, compiled into the binary.
//
// The build generates the table from the frontend's build output (see
// CMakeLists.txt); tests pass tables of their own to the UI server.
#pragma once

#include <span>
#include <string_view>

namespace orlank::shell {

struct Asset {
  std::string_view path;         // "/index.html", "/assets/index-abc123.js"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view data;
};

// The page built into this binary (empty in a build without the frontend).
std::span<const Asset> EmbeddedAssets();

// The content type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace orlank::shell
