// The quick check that a chosen path can serve as a source folder.
//
// It lists only the levels down to the requested depth (the service's
// intermediary depth), so it answers at once even on a huge tree. Its error
// texts are full sentences: the window shows them to the user as they are.
//
// Stateless; runs on the caller's thread and changes nothing on disk.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace orlank::fileops {

struct PathInfo {
  int64_t folderCount = 0;  // "folderCount": folders at the requested depth
};
core::Json ToJSON(const PathInfo& p);

// path is absolute; depth is never negative.
// Errors: "A source path is required. Please select a folder." (empty path);
// the file-system error as it came (missing, unreadable);
// "The chosen path is not a directory. Please select a different folder.";
// "Folder is empty. Please select a different folder." (no entries at all,
// hidden ones count).
core::Result<PathInfo> QuickPathInfo(const std::string& path, int depth);
// Only the error of QuickPathInfo(path, 0).
core::Status ValidateSourcePathLight(const std::string& path);

// Folders exactly `depth` levels below folder (0: its direct subfolders). No
// exclusion rule applies; an unlistable folder counts 0.
int64_t CountDirsAtDepth(const std::string& folder, int depth);

}  // namespace orlank::fileops

namespace orlank::fileops {
void to_json(core::Json& j, const PathInfo& p);
}  // namespace orlank::fileops
