// File-system facilities shared by every package.
//
// All functions are thread-safe and report failures as Errors whose detail is
// the errno (ErrnoDetail), worded like Go's *PathError: "open /x: no such file
// or directory".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/timeutil.h"

namespace orlank::core {

// The user's roaming application-data folder: $AppData when set and not
// empty, else $XDG_CONFIG_HOME, else ~/.config. On Windows: %ORLANK_APP_DATA%
// (for tests under Wine, which sets APPDATA itself), else %AppData%, else the
// known Roaming folder. Not created here.
Result<std::string> AppDataDir();

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  std::string name;  // base name
  FileType type = FileType::Other;
  int64_t size = 0;
  mode_t mode = 0;  // permission bits and type, as lstat gives them
  WallTime modTime;
  bool IsDir() const { return type == FileType::Directory; }
  bool IsRegular() const { return type == FileType::Regular; }
};

// lstat / stat with Go-style error text ("lstat /x: ...").
Result<FileInfo> Lstat(const std::string& path);
Result<FileInfo> Stat(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds

Result<std::string> ReadFile(const std::string& path);

// Reads a file the program keeps its own records in (settings, registers),
// which must be a regular file of at most maxBytes bytes. A symbolic link to
// one is followed. Anything else fails without reading on: a FIFO, socket,
// device (/dev/zero) or folder with kErrNotRegularFile ("read /x: not a
// regular file"); a file larger than the limit (or one that grows past it
// while read) with kErrFileTooLarge ("read /x: file too large: 2000000 bytes,
// at most 1048576"). The file is opened non-blocking, so a FIFO without a
// writer does not hold up the caller. Open and read failures are PathErrors as
// in ReadFile ("open /x: ..."), so a missing file still carries ENOENT.
inline const Sentinel kErrNotRegularFile{"not a regular file"};
inline const Sentinel kErrFileTooLarge{"file too large"};
Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes);
// Creates or truncates, then writes in place with the given mode.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a temporary file beside path (".<name>.tmp-<pid>-<n>"), flushes it to disk,
// renames it over path and flushes the folder, so a crash or a power cut
// leaves the old or the new contents, never a mix or an empty file. A failure
// before the rename leaves the old file as it was and no temporary file; a
// failure of the folder's flush ("sync <folder>: ...") comes after the new
// contents are in place. The calls go through core::CurrentFileLayer
// (file_layer.h). A process killed between the temporary file's creation and
// the rename leaves that file behind; the next write does not reuse it, and
// RemoveAtomicWriteLeftovers (write_leftovers.h) removes it at a later start.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// mkdir -p with the given mode for the folders it creates.
Status MkdirAll(const std::string& path, mode_t mode);
Status RemoveFile(const std::string& path);
Status RemoveAll(const std::string& path);

// A file created with a random name from a pattern whose last "*" is replaced
// by a random decimal number ("orlank-manifest-*.json"), in `dir` or, when
// dir is empty, the system temporary folder ($TMPDIR or /tmp). Mode 0600.
// The creator owns the file: it closes fd (Close) and deletes it.
struct TempFile {
  std::string path;
  int fd = -1;
  Status Close();  // closes fd once; later calls do nothing
};
Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern);
std::string TempDir();

// A directory walk in ascending byte order of names that never follows
// symbolic links. Each folder is opened once and its entries are read once;
// entry details are fetched with one lstat relative to the folder's descriptor,
// only when asked for (WalkEntry::Info).
struct WalkEntry {
  std::string path;  // root joined with the relative path ("/" separators)
  std::string name;  // base name
  FileType type = FileType::Other;  // from the directory listing
  int dirfd = -1;    // the parent folder's descriptor while the callback runs
  // lstat of the entry (cached after the first call).
  Result<FileInfo> Info() const;
  // Whether lstat finds a regular file, and then its size: what a walk over
  // millions of files asks of each, without building a FileInfo. Failures
  // (the entry is gone or unreadable) answer false.
  bool RegularSize(int64_t& size) const;
  mutable std::optional<Result<FileInfo>> cached;
};

enum class WalkAction { Continue, SkipDir, SkipAll, Stop };

// fn(entry, err) is called for the root first, then for every entry below it.
// err is set when the entry could not be listed or queried; for a folder whose
// listing failed, fn is called a second time with the error (after the first
// call for that folder). Returning SkipDir from a folder's call skips its
// contents (from a file's call, skips the rest of its folder); SkipAll ends the
// walk with success; Stop ends it with an error of its own (see WalkDir's result).
using WalkFunc = std::function<WalkAction(const WalkEntry& entry, const Error* err)>;
// Returns kWalkStopped when fn returned Stop, the ctx error when ctx ended the
// walk, or success.
inline const Sentinel kWalkStopped{"walk stopped"};
Status WalkDir(const std::string& root, const WalkFunc& fn, const ContextPtr& ctx = nullptr);

// Lists a folder's entries in ascending byte order (no stat per entry).
struct DirEntry {
  std::string name;
  FileType type = FileType::Other;
};
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

}  // namespace orlank::core
