// Writes real zip archives for the stand-in's tests (minizip, as the agent does).
#pragma once

#include <string>
#include <vector>

namespace orlank::devservice::testing {

struct ZipItem {
  std::string name;
  std::string content;
  bool deflate = true;
  bool utf8Flag = false;
};

// Writes the archive; returns false on any minizip failure.
bool WriteZip(const std::string& path, const std::vector<ZipItem>& items, bool zip64 = false);

}  // namespace orlank::devservice::testing
