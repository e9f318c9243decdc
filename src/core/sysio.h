// The few file calls the packages make on descriptors, one spelling for both
// systems.
//
// On Linux these are the POSIX calls themselves. On Windows a descriptor is a
// C runtime descriptor wrapping a Win32 handle opened with CreateFileW: paths
// are UTF-8 here and UTF-16 at the system boundary, made absolute with the
// "\\?\" prefix so paths longer than 260 characters work, and "/" and "\" both
// separate. Handles are never inherited by child processes (O_CLOEXEC is the
// only behaviour). O_NOFOLLOW opens the reparse point itself and refuses it
// with ELOOP, as Linux refuses a symbolic link; O_DIRECTORY opens folders.
// Rename replaces an existing target durably (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
//
// Every call returns -1 and sets errno on failure (Win32 errors mapped to the
// nearest errno value), so callers build the same PathError texts on both
// systems. Thread-safe as the underlying calls are; Pread/Pwrite on Windows
// move the handle's file position (callers that share a descriptor between
// positional and sequential calls do not exist here).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <io.h>
// Flags POSIX has and the Windows runtime lacks, given bits of their own.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x100000
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x200000
#endif
using ssize_t = long long;
#else
#include <unistd.h>
#endif

namespace orlank::core::sys {

#ifdef _WIN32
int Open(const std::string& path, int flags, int mode = 0600);
ssize_t Read(int fd, void* buf, size_t n);
ssize_t Write(int fd, const void* buf, size_t n);
ssize_t Pread(int fd, void* buf, size_t n, int64_t offset);
ssize_t Pwrite(int fd, const void* buf, size_t n, int64_t offset);
int Close(int fd);
int Fsync(int fd);
int Fdatasync(int fd);
int Rename(const std::string& from, const std::string& to);
int Unlink(const std::string& path);
// Size and kind of an open file and, when mtimeNs is given, its modification
// time in nanoseconds (the system's resolution: 100 ns on Windows).
int Fstat(int fd, int64_t* size, bool* regular, int64_t* mtimeNs = nullptr);
// A read-write file in dir that no name reaches, gone once it is closed: an
// unnamed file (O_TMPFILE) where the file system has them, else a fresh file
// removed at once (on Windows, deleted on close); -1 where neither works.
int OpenUnnamedTemp(const std::string& dir);
#else
inline int Open(const std::string& path, int flags, int mode = 0600) {
  return ::open(path.c_str(), flags, mode);
}
inline ssize_t Read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
inline ssize_t Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
inline ssize_t Pread(int fd, void* buf, size_t n, int64_t offset) {
  return ::pread(fd, buf, n, static_cast<off_t>(offset));
}
inline ssize_t Pwrite(int fd, const void* buf, size_t n, int64_t offset) {
  return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}
inline int Close(int fd) { return ::close(fd); }
inline int Fsync(int fd) { return ::fsync(fd); }
inline int Fdatasync(int fd) { return ::fdatasync(fd); }
inline int Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}
inline int Unlink(const std::string& path) { return ::unlink(path.c_str()); }
inline int Fstat(int fd, int64_t* size, bool* regular, int64_t* mtimeNs = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  *size = static_cast<int64_t>(st.st_size);
  *regular = S_ISREG(st.st_mode);
  if (mtimeNs) *mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return 0;
}
inline int OpenUnnamedTemp(const std::string& dir) {
#ifdef O_TMPFILE
  if (int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return fd;
#endif
  std::string name = dir + "/.orlank-spill-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}
#endif

// All n bytes at offset, each call repeated after an interruption or a short
// transfer. false with errno set on a failure; a read that meets the end of
// the file first fails with EIO.
inline bool PwriteAll(int fd, const void* buf, size_t n, int64_t offset) {
  for (size_t done = 0; done < n;) {
    ssize_t w = Pwrite(fd, static_cast<const char*>(buf) + done, n - done, offset + static_cast<int64_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}
inline bool PreadAll(int fd, void* buf, size_t n, int64_t offset) {
  for (size_t done = 0; done < n;) {
    ssize_t r = Pread(fd, static_cast<char*>(buf) + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace orlank::core::sys

namespace orlank::core {

// Owns one descriptor and closes it when it goes out of scope, so no early
// return leaks it. Close() closes at once and reports the close's error, for
// the callers whose write is only sure once close succeeded. Movable, not
// copyable; not thread-safe.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.Release()) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this no longer owns one.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (errors ignored) and owns fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) sys::Close(fd_);
    fd_ = fd;
  }
  // 0, or -1 with errno set when the close failed; 0 when nothing is owned.
  int Close() {
    if (fd_ < 0) return 0;
    return sys::Close(Release());
  }

 private:
  int fd_ = -1;
};

}  // namespace orlank::core
