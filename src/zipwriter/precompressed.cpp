/*
 * Decides by extension alone whether a path names an already compressed format, without opening
 * the file.
 */
#include "zipwriter/precompressed.h"

#include <string>
#include <unordered_set>

namespace orlank::zipwriter {
namespace {

// The views point at string literals, which live as long as the program.
const std::unordered_set<std::string_view>& extensions() {
  static const std::unordered_set<std::string_view> set{
      ".zip", ".gz",   ".bz2",  ".xz",   ".zst", ".7z",  ".rar",  ".lz4",  ".lzma", ".cab",
      ".jpg", ".jpeg", ".png",  ".gif",  ".webp", ".avif", ".heic", ".heif", ".tif",  ".tiff",
      ".mp3", ".mp4",  ".m4a",  ".m4v",  ".aac", ".ogg", ".flac", ".wma",  ".wmv",  ".avi",
      ".mov", ".mkv",  ".webm", ".pdf",  ".docx", ".xlsx", ".pptx", ".jar", ".war",  ".ear"};
  return set;
}

}  // namespace

bool IsPreCompressed(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  std::string lower(ext);
  // Only ASCII letters are folded, whatever the locale, so ".PDF" becomes ".pdf" and other bytes
  // stay as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extensions().contains(lower);
}

}  // namespace orlank::zipwriter
