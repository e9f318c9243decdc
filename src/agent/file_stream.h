// The source side of an extract: the walk of one client folder as a stream of
// regular files, the selection of one part's worth of them, the count of a
// folder ahead of the extract, and the patient check that a folder is there.
//
// FileStream: a walker task visits the client folder depth first, each
// folder's entries in ascending byte order of their names, never following a
// symbolic link, and puts every regular file whose name is not excluded
// (fsfilter::ShouldExclude; an excluded folder is left out with everything
// below it, the client folder itself included) into a queue of at most
// kStreamQueueCapacity entries. Memory stays flat however large the folder.
// A stream may instead replay a FolderListing that the folder's count walk
// kept (FileStream::Replay): then the folder is not walked again.
//
// Errors:
//   - kErrEndOfStream: the folder has no more files (not a failure);
//   - SourceUnreachable detail ("source drive unreachable: <path>"): the
//     client folder is no longer reachable;
//   - a walk error while the folder is still reachable, as the walk gave it;
//   - "path is not a directory: <path>" when the client folder is something else.
//
// Owner and threads: one consumer at a time takes entries (Next); Close may be
// called from another thread while a consumer takes entries, and returns once
// the walker has ended. The destructor closes the stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/backoff.h"
#include "agent/pack_entry.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"

namespace orlank::agent {

inline constexpr int64_t kPartByteBudget = int64_t{1} << 30;  // 1 GiB
inline constexpr int64_t kMaxFileSize = int64_t{2} << 30;     // 2 GiB: larger files are skipped
inline constexpr int64_t kEntryOverhead = 128;                // bytes added per entry to a part's estimate
inline constexpr size_t kStreamQueueCapacity = 128;
// The most a FolderListing holds (paths plus their bookkeeping) before it is
// given up: about 100,000 files of typical path lengths.
inline constexpr size_t kListingMaxBytes = size_t{8} << 20;  // 8 MiB
inline constexpr int kFolderAccessAttempts = 5;
inline constexpr core::Duration kFolderAccessWaitCap = std::chrono::seconds(16);

inline const core::Sentinel kErrEndOfStream{"end of stream"};

// Detail of the error for a source folder that is no longer reachable.
struct SourceUnreachable {
  std::string sourcePath;
};
core::Error SourceUnreachableError(const std::string& path);
// The unreachable path when err carries SourceUnreachable.
std::optional<std::string> UnreachablePath(const core::Error& err);

// True when path is a directory that can be read now.
bool IsSourceReachable(const std::string& path);

struct FileEntry {
  std::string path;  // absolute path of a regular file
  int64_t size = 0;  // taken during the walk
};

// The regular, non-excluded files of one client folder in walk order, as the
// count walk met them (GatherFolderStats), so that the part stream can take
// them from memory rather than walking the folder a second time. Paths are
// kept back to back relative to the client folder (about the name's length
// plus 12 bytes per file). Immutable once built; any thread may read it.
class FolderListing {
 public:
  // folderPrefix: the client folder's path and "/".
  explicit FolderListing(std::string folderPrefix) : prefix_(std::move(folderPrefix)) {}
  // Appends a file below the folder; false, keeping nothing of it, when the
  // listing would exceed kListingMaxBytes.
  bool add(const std::string& absPath, int64_t size);
  size_t size() const { return sizes_.size(); }
  // File i (i < size()) with its absolute path.
  FileEntry operator[](size_t i) const;

 private:
  std::string prefix_;          // the client folder's path and "/"
  std::string paths_;           // each path less prefix_
  std::vector<uint32_t> ends_;  // where path i ends in paths_
  std::vector<int64_t> sizes_;
};

class FileStream {
 public:
  // Starts the walker over base/folder. Errors: the folder's own stat failure,
  // "path is not a directory: <path>".
  static core::Result<std::unique_ptr<FileStream>> Open(const std::string& basePath, const std::string& folderName);
  // A stream that hands out listing's files in order, without a walker; the
  // folder is checked as by Open. Err is always none.
  static core::Result<std::unique_ptr<FileStream>> Replay(const std::string& basePath, const std::string& folderName,
                                                          std::shared_ptr<const FolderListing> listing);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // The next entry; nullopt when the walker has ended (then Err tells why).
  std::optional<FileEntry> Next();
  // The walk's error (none after a complete or stopped walk); meaningful once
  // Next has returned nullopt.
  std::optional<core::Error> Err() const;
  // Stops the walker and waits for it. Idempotent.
  void Close();

 private:
  FileStream() = default;
  void walk(const std::string& root);

  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<FileEntry> entries_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;             // the walker has finished
  bool closed_ GUARDED_BY(mu_) = false;            // the consumer stopped the stream
  std::optional<core::Error> err_ GUARDED_BY(mu_); // written before ended_
  std::shared_ptr<const FolderListing> listing_;  // set for a replay, which has no walker
  size_t replayed_ GUARDED_BY(mu_) = 0;  // listing_ entries handed out
  core::Mutex closeMu_;                  // serialises Close
  // The walker task; Close (and so the destructor) stops and joins it.
  core::TaskGroup walker_;
};

// A skipped file: (path relative to the client folder, "/" separators; reason).
using SkipFunc = std::function<void(const std::string& relPath, const std::string& reason)>;
// Zip progress: (bytes packed so far, raw bytes of the part, path of the file just packed or "").
using ChunkProgressFunc = std::function<void(int64_t packed, int64_t total, const std::string& path)>;

struct Chunk {
  std::string zipPath;   // the finished part file; the caller deletes it
  int64_t rawBytes = 0;  // sum of the source sizes of the selected entries
};

// The files chosen for one part, in walk order, and the sum of their sizes.
// A part may hold hundreds of thousands of small files, so the list does not
// stay in memory: each file is kept as its size and its path relative to the
// client folder, back to back, and once kSelectionInMemory bytes have
// gathered they go to an unnamed temporary file (as the zip writer does with
// its central directory). Reading is meant front to back (NextChunk does);
// going back to an earlier file reads the list again from its start. Where
// no such file can be made the list stays in memory.
inline constexpr size_t kSelectionInMemory = 256 * 1024;

class Selection {
 public:
  int64_t bytes = 0;

  Selection(Selection&& o) noexcept;
  Selection& operator=(Selection&&) = delete;
  Selection(const Selection&) = delete;
  ~Selection();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // File i (i < size()) with its absolute path. Errors reading the spilled
  // list back (rare: the temporary file is the system's) end in an entry
  // with an empty path, which the packer reports as a file it cannot read.
  FileEntry operator[](size_t i) const;

 private:
  friend class StreamingChunkBuilder;
  explicit Selection(std::string folderPrefix) : prefix_(std::move(folderPrefix)) {}
  void add(const FileEntry& e);
  void spill();
  // Next record from the cursor's position; false at the end or on a read error.
  bool readNext(FileEntry& e) const;
  bool fill(size_t need) const;

  std::string prefix_;   // the client folder's path and "/"
  std::string records_;  // records not spilled: size, path length (low bit: stored whole), path
  size_t count_ = 0;
  int spillFd_ = -1;     // unnamed file holding the spilled records
  uint64_t spilled_ = 0; // bytes in it
  // Read cursor (mutable: reading does not change the list).
  mutable size_t next_ = 0;         // index of the record at the cursor
  mutable uint64_t at_ = 0;         // its offset over spilled and in-memory records
  mutable std::string window_;      // spilled bytes read ahead, starting at windowAt_
  mutable uint64_t windowAt_ = 0;
};

class StreamingChunkBuilder {
 public:
  // With a listing (GatherFolderStats's, of the same folder), the stream
  // replays it instead of walking the folder again.
  static core::Result<std::unique_ptr<StreamingChunkBuilder>> Open(
      const std::string& basePath, const std::string& folderName,
      std::shared_ptr<const FolderListing> listing = nullptr);
  // f receives each skipped file's path with bytes that are not UTF-8
  // escaped (core::EscapeInvalidUTF8), so the path can be shown and stored.
  void SetOnSkip(SkipFunc f);
  // Files for the next part: the first one always (however large, up to the
  // per-file limit); then while sum + size + 128 × entries stays within
  // budget. A file that no longer fits is held back for the next part. An
  // empty selection means the folder is exhausted.
  core::Result<Selection> SelectEntries(int64_t budget);
  // Packs the next part into a new "orlank-extract-part-*.zip" in tempDir (""
  // for the system's). kErrEndOfStream when nothing is left; "maxBytes must be
  // positive" for budget <= 0; ctx's error once ctx (null: none) ends, which
  // the packing notices before its next block. On failure no part file remains.
  core::Result<Chunk> NextChunk(const core::ContextPtr& ctx, int64_t budget, const ChunkProgressFunc& progress,
                                const std::string& tempDir = "");
  void Close() { stream_->Close(); }
  std::string FolderPath() const { return basePath_ + "/" + folderName_; }

 private:
  StreamingChunkBuilder() = default;
  std::string relPath(const std::string& abs) const;
  core::Status addFileToZip(void* writer, const FileEntry& e, int64_t packedBefore, int64_t total,
                            const ChunkProgressFunc& progress);

  std::string basePath_;
  std::string folderName_;
  std::unique_ptr<FileStream> stream_;
  std::optional<FileEntry> pending_;
  SkipFunc onSkip_;
  EntryNames names_;  // entries written in any part that may meet another, for the one-name-one-entry guard
  TwinScope twins_{""};  // which names may (pack_entry.h)
};

struct FolderStats {
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t oversize = 0;  // of files, those over kMaxFileSize, which no part takes
  // The counted files, for the part stream; null when they did not fit in
  // kListingMaxBytes (the stream then walks the folder).
  std::shared_ptr<const FolderListing> listing;
};
// Counts the regular, non-excluded files of base/folder (over-size ones too),
// keeping their listing when it fits.
core::Result<FolderStats> GatherFolderStats(const std::string& basePath, const std::string& folderName);

// Up to 5 looks at path, waiting min(16 s, 2^n s) after failed look n (or
// until ctx ends). Errors: "<label> target is not a directory: <path>" at
// once; else the last stat error.
core::Status WaitForFolderAccess(const core::ContextPtr& ctx, const std::string& path, const std::string& label,
                                 const SleepFunc& sleep = {});

}  // namespace orlank::agent
