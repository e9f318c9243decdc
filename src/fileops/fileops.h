// The counting scan of a source folder, the size limit, the byte format and
// the folder picker.
//
// The scan backs the folder-setup screen: how many client folders, files and
// bytes a folder holds, and which files are too large to migrate. It reads
// each folder once, opens no file and queries each non-folder entry once;
// progress is throttled so the window is not flooded on large trees.
//
// Stateless; every operation runs on the caller's thread. The progress
// callback runs synchronously on the scanning thread and must not block long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "bridge/runtime.h"

namespace orlank::fileops {

// A file strictly larger than 2 GiB is not migrated.
inline constexpr int64_t kMaxFileSize = 2147483648;

struct LargeFileInfo {
  std::string path;      // "path": relative to the scanned root, "/" separators
  std::string filename;  // "filename"
  std::string size;      // "size": FormatBytes of the size
  bool operator==(const LargeFileInfo&) const = default;
};

struct FolderStats {
  int64_t folderCount = 0;  // "folderCount"
  int64_t fileCount = 0;    // "fileCount"
  int64_t totalSize = 0;    // "totalSize"
  // "largeFiles": nullopt encodes as null, an empty list as []. The scan
  // always reports a list; the prepared-manifest statistics report null when
  // there is none.
  std::optional<std::vector<LargeFileInfo>> largeFiles;
};

core::Json ToJSON(const LargeFileInfo& f);
core::Json ToJSON(const FolderStats& s);

// (root, folders or clients so far, files so far, total or 0).
using ProgressFunc = std::function<void(const std::string& root, int64_t folders, int64_t files, int64_t total)>;

// At most one progress report per `every` entries or per `interval`, whichever
// comes first. Tests shrink the interval.
struct ProgressThrottle {
  int64_t every = 200;
  core::Duration interval = std::chrono::milliseconds(500);
};

// The throttle's state for one scan or one manifest build.
class ProgressGate {
 public:
  explicit ProgressGate(ProgressThrottle t = {});
  // True when a report is due at this count; records the time and count then.
  bool Due(int64_t count);

 private:
  ProgressThrottle t_;
  core::TimePoint last_;
  int64_t lastCount_ = 0;
};

// "0 B", else "%.2f %s" in powers of 1024 up to TB ("1.00 B", "1.50 KB").
std::string FormatBytes(int64_t size);

// Counts the direct subfolders of root, and all files (links included, by
// their own size) below it; hidden names (a leading ".") are skipped with
// everything below them, unreadable entries passed over. The root's own name
// counts too: a hidden or missing root scans to zeros.
// Error: "folder path is required" for an empty root.
core::Result<FolderStats> ScanFolderWithProgress(const std::string& root, const ProgressFunc& onProgress,
                                                 ProgressThrottle throttle = {});

// The folder a walk of `root` should read: root itself, or, when root is a
// symbolic link to a folder, the folder it points at. The walks never follow
// links below the root, but the folder the user chose may well be one (a
// mounted share linked into the home folder); walking the link itself would
// see a single entry. Paths reported stay relative to root.
std::string WalkRootOf(const std::string& root);

// The title of the folder picker.
inline constexpr const char* kFolderDialogTitle = "Choose a folder";

// The window shell's folder picker, opened with the title "Choose a folder"
// and no preset folder or filters: the chosen path, "" when the user
// cancelled. Error: "application context not initialized" without an
// application context; the dialog's own error otherwise.
core::Result<std::string> OpenFolderDialog(const bridge::AppContext& app);

}  // namespace orlank::fileops

namespace orlank::fileops {
void to_json(core::Json& j, const LargeFileInfo& f);
void to_json(core::Json& j, const FolderStats& s);
}  // namespace orlank::fileops
