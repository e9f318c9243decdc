// What may go into a part, and how one file goes in: the names a part never
// carries, the guard against two entries of one name, and the read that is
// repeated once when the file changes under it.
//
// Names: a file whose path (below the client folder) has an element the
// cloud cannot store under that name (fileops::UnsafeNameReason: a backslash
// would turn into a folder separator, a trailing dot or space is dropped by
// Windows, and so on) or an element that is not valid UTF-8 (its bytes would
// be read as another name) is not packed at all. Such a file is skipped with
// one of the reasons below, like any other skipped file.
//
// One name, one entry: the cloud stores Windows-compatible names, where
// "Report.pdf" and "report.pdf" are one file. An extract therefore never
// writes a second entry whose name equals, letter case ignored, one it wrote
// before in any of its parts; the later file is skipped. Two such names first
// differ in one element, and there they are two entries of one folder whose
// names differ only in letter case ("twins"). So TwinScope lists each folder
// of the current path once (the walk hands files over folder by folder) and
// tells which names have a twin element; only those go to EntryNames, which
// keeps a 64-bit hash per name (16 bytes or so in a flat table, not the
// names). Memory thus follows the folders' widths and the twin names, not
// the number of files. Two different names sharing a hash would skip the
// second one with kReasonSameName: with a million such names the odds are
// about 1 in 30 million, and the file is then reported, not lost.
//
// Changing files: PackFile reads a file that changed while it was read
// (zipwriter::Changed) once more; when it changes again it is skipped with
// kReasonChanged.
//
// Threads: an EntryNames belongs to one part builder and is used by the one
// part-building task that runs at a time. PackFile runs on that task too.
#pragma once

#include <cstdint>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "zipwriter/writer.h"

namespace orlank::agent {

inline constexpr const char* kReasonChanged = "file changed while it was being uploaded";
inline constexpr const char* kReasonSameName = "another file of this folder has the same name (letter case ignored)";
inline constexpr const char* kReasonFileNotUTF8 = "file name is not valid UTF-8";
inline constexpr const char* kReasonFolderNotUTF8 = "folder name is not valid UTF-8";
inline constexpr const char* kPrefixUnsafeFile = "file name cannot be stored in the cloud: ";
inline constexpr const char* kPrefixUnsafeFolder = "folder name cannot be stored in the cloud: ";

// Why a file at relPath (below its client folder, "/" separators) must not be
// packed under its name, or "" when it may. The folders are judged first,
// from the top, then the file's own name.
std::string UnsafeEntryReason(std::string_view relPath);

// The names (folded to lower case) an extract has written so far.
class EntryNames {
 public:
  bool Contains(std::string_view name) const;
  void Add(std::string_view name);

 private:
  static uint64_t key(std::string_view name);
  void grow();

  std::vector<uint64_t> slots_;  // 0: free; open addressing, at most half full
  size_t used_ = 0;
};

// Which names below one client folder may meet another name (see above).
// A folder that cannot be listed counts as all twins.
class TwinScope {
 public:
  explicit TwinScope(std::string root) : root_(std::move(root)) {}
  // rel: a file's path below the root, "/" separators, files given folder by
  // folder in walk order (any order is correct, only slower).
  bool AtRisk(std::string_view rel);

 private:
  struct Level {
    std::string name;  // the folder's element ("" for the root)
    bool listed = false;
    bool all = false;  // could not be listed
    std::vector<std::string> twins;  // folded names held by two or more entries, sorted
  };
  void list(size_t depth, const std::string& dir);

  std::string root_;
  std::vector<Level> levels_;  // levels_[0] the root, levels_[i] its i-th folder on the current path
};

// Adds the file at path to w as entry `name`, reading it a second time when
// it changed during the first read. Errors: SkipFile detail when it cannot
// be opened or read (the writer's reasons) or changed twice (kReasonChanged);
// anything else as the writer gave it.
core::Status PackFile(zipwriter::Writer& w, std::string_view name, const std::string& path, zipwriter::Method method,
                      const zipwriter::ProgressFunc& progress);

// A seam for tests of files that change while they are packed: called once
// per read of a file, after its first block, with the file's path and the
// number of the read (1 or 2). Nothing in the agent sets it; only a test
// build of the binary links code that does, so no outside input reaches it.
using PackReadHook = void (*)(const std::string& path, int read);
void SetPackReadHook(PackReadHook hook);

}  // namespace orlank::agent
