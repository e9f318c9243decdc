// The file-system calls of a durable write, behind one small interface.
//
// core::WriteFileAtomic makes its calls through the current FileLayer, so a
// test can record their order (a crash cannot show whether the folder was
// flushed) or make one of them fail. The system layer is the default; a test
// installs its own with SetFileLayer and restores the default with nullptr.
// Nothing in the product sets a layer; only tests and the test build of the
// agent binary do, so no outside input reaches it.
//
// The calls keep the system's conventions: -1 (or a negative count) and errno
// on failure, so the caller builds the same PathError texts as before
// ("sync /x/.config.json.tmp-4711-123: input/output error").
//
// SyncDir flushes a folder's entries (the name a rename just changed): on
// Linux fsync of the folder opened read-only; on Windows it does nothing and
// answers 0, because the rename there (MoveFileExW with
// MOVEFILE_WRITE_THROUGH) returns only once the move is on disk.
//
// Threads: the layer's calls may run on any thread at once. SetFileLayer is
// meant for a test's set-up and tear-down, before and after the writes it
// watches; the layer set must outlive its use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/sysio.h"

namespace orlank::core {

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  // open(2): a new file (O_CREAT | O_EXCL) for a durable write's temporary copy.
  virtual int Open(const std::string& path, int flags, int mode) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the folder's entries to disk (see above).
  virtual int SyncDir(const std::string& dir) = 0;
  virtual int Unlink(const std::string& path) = 0;
};

// The system's calls (core::sys).
FileLayer& SystemFileLayer();
// The layer durable writes use now: the one last set, else the system's.
FileLayer& CurrentFileLayer();
// Installs layer for every later durable write; nullptr restores the system's.
void SetFileLayer(FileLayer* layer);

}  // namespace orlank::core
