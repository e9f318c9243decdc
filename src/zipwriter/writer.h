// Streaming writer of the zip parts an extract uploads.
//
// A part is an ordinary zip archive (any unzip reads it). Each entry:
//   - name: exactly the bytes given (UTF-8 expected); general-purpose flag bit
//     11 (UTF-8) is set when the name holds a byte outside printable ASCII
//     (0x20-0x7E) and is valid UTF-8; a name that is not valid UTF-8 is
//     written as given without the flag;
//   - method: stored (0) or deflated (8, zlib level 6 unless told otherwise);
//   - DOS date and time zero, no extra fields (no time stamps, no
//     attributes), version needed 2.0, made by MS-DOS;
//   - sizes and CRC-32 in the local header (patched once the entry is
//     written; no data descriptor);
//   - entries in the order they were added.
// Zip64 records appear only where a value does not fit: an entry whose source
// is larger than about 3.75 GiB when added, an entry starting beyond 4 GiB,
// more than 65,534 entries, or a directory beyond 4 GiB.
//
// Speed: the content is deflated on a pool of threads (deflate_pool.h) in
// blocks of `blockSize` bytes, each primed with the 32 KiB before it, so a
// large file uses every core and the ratio stays that of one zlib stream;
// small files are read ahead and compressed side by side. The caller's thread
// reads the sources and writes the results in order. Memory is bounded by
// `blocksInFlight` blocks (about 2.3 × blockSize each) plus the output
// buffer, whatever the sizes of the files; the central directory is moved to
// an unnamed temporary file beside the part once it passes
// `centralDirInMemory` bytes.
//
// Owner: the part builder that opened it. Threads: one thread at a time calls
// AddFile and Close; the progress callback runs on that thread, inside
// AddFile. The destructor waits for the writer's blocks still being
// compressed, then closes the file (without a directory if Close was not
// called: the file is then not a valid archive and the caller deletes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "zipwriter/deflate_pool.h"

namespace orlank::zipwriter {

enum class Method : uint16_t { Stored = 0, Deflated = 8 };

// Detail of the error AddFile returns when the source cannot be opened: the
// file is to be skipped, the archive is untouched (no byte of the entry was
// written) and the writer stays usable. The error's text is the reason alone:
// "file not found", "permission denied", or the failure's own text (a
// symbolic link, refused because links are never followed, reads
// "open <path>: too many levels of symbolic links"; something other than a
// regular file "open <path>: not a regular file").
struct SkipFile {
  std::string path;
  std::string reason;
};

// Detail of the error AddFile returns when the source changed while it was
// read (its length differs from what was read, or its size or modification
// time moved): the entry is taken out again, the archive is as before the
// call and the writer stays usable. Text: "<path> changed while it was read".
struct Changed {
  std::string path;
};

inline constexpr size_t kDefaultBlockSize = 128 * 1024;
inline constexpr size_t kMinBlockSize = 32 * 1024;  // the dictionary's size

struct WriterOptions {
  int level = 6;                        // zlib level for deflated entries
  size_t blockSize = kDefaultBlockSize;  // at least kMinBlockSize
  size_t blocksInFlight = 0;            // 0: 4 per pool thread + 4
  std::shared_ptr<DeflatePool> pool;    // null: a pool of its own, one thread per core
  size_t centralDirInMemory = 4 << 20;  // bytes of directory kept in memory
  // Stops the packing: asked before each block is read, so a cancelled
  // writer reads and compresses nothing more (the blocks already handed to
  // the pool finish, a few at most). Null: never cancelled.
  core::ContextPtr ctx;
};

// (bytes of the current source read and handed to the compressor so far).
// Called after every block; the bytes on disk trail it by at most the blocks
// in flight, and everything is on disk once Close has returned.
using ProgressFunc = std::function<void(uint64_t bytesPacked)>;

class Writer {
 public:
  // Opens the part file for writing (created when missing, truncated, links
  // not followed). Errors: "open <path>: <reason>", "zlib level out of range",
  // "block size below 32768 bytes".
  static core::Result<std::unique_ptr<Writer>> Open(const std::string& path, WriterOptions opts = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds the content of sourcePath as entry `name`. The source is opened
  // without following a symbolic link and must be a regular file; when it
  // cannot be opened the result is an error with SkipFile detail (see above).
  // The content is streamed, never held whole. A source that cannot be read
  // to its end (SkipFile, reason "read <path>: <reason>") or that changed
  // while it was read (Changed) is taken out of the archive again: the
  // writer stays usable and the archive is as before the call. Any other
  // error (a write failure of the part; a name longer than 65,535 bytes; an
  // entry that grew past 4 GiB while it was read; the end of opts.ctx,
  // whose error is returned as it is) leaves the archive unusable: this and
  // every later call fail, and the caller discards the file. Because entries are compressed in the background, a write failure
  // may surface on a later AddFile or on Close.
  core::Status AddFile(std::string_view name, const std::string& sourcePath, Method method,
                       const ProgressFunc& progress = nullptr);

  // Waits for every entry, writes the central directory and closes the file.
  // Errors: write and close failures ("write <path>: ..."), or the error that
  // made the writer unusable. A second call returns the first call's outcome.
  core::Status Close();

  // Entries added so far (all of them written once Close has returned).
  uint64_t Entries() const { return added_; }

 private:
  struct Entry;
  Writer(std::string path, int fd, WriterOptions opts);

  core::Status usable() const;
  std::shared_ptr<Block> takeBlock();
  core::Status submit(std::shared_ptr<Block> b, const std::shared_ptr<Entry>& e, bool first);
  core::Status writeReady(bool wait);
  core::Status writeFront();
  core::Status writeBlock(Block& b, Entry& e, bool first);
  core::Status finishEntry(Entry& e);
  // Takes the entry most recently added out of the archive and its directory.
  core::Status rollback(Entry& e);
  core::Status append(const void* data, size_t n);
  core::Status appendCentral(const std::string& rec);
  core::Status flush();
  core::Status patch(uint64_t offset, const void* data, size_t n);
  core::Status fail(core::Error e);
  void waitAll();

  struct InFlight {
    std::shared_ptr<Block> block;
    std::shared_ptr<Entry> entry;
    bool first = false;
  };

  std::string path_;
  int fd_ = -1;
  WriterOptions opts_;
  std::shared_ptr<DeflatePool> pool_;
  std::shared_ptr<BlockSignal> signal_ = std::make_shared<BlockSignal>();

  std::vector<InFlight> inflight_;  // ring, oldest at head_
  size_t head_ = 0, count_ = 0;
  std::vector<std::shared_ptr<Block>> free_;

  std::string out_;        // written bytes not yet on disk
  uint64_t outStart_ = 0;  // file offset of out_[0]
  uint64_t offset_ = 0;    // logical end of the archive

  std::string central_;    // central directory records not yet spilled
  int spillFd_ = -1;       // unnamed file holding the spilled records
  uint64_t spilled_ = 0;
  uint64_t entries_ = 0;   // entries written
  uint64_t added_ = 0;     // entries accepted by AddFile

  std::optional<core::Error> failed_;
  std::optional<core::Status> closed_;
};

}  // namespace orlank::zipwriter
