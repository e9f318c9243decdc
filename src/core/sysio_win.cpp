/*
 * Implements POSIX-style file calls on Win32 while keeping C runtime descriptors as the currency
 * between them. Open and OpenUnnamedTemp create a Win32 handle and wrap it in a descriptor; the
 * other descriptor calls unwrap it with handleOf and use the Win32 API directly, except Close,
 * which goes through the runtime. Paths pass through win::ExtendedPath first. Win32 failures go
 * through win::FailWithLastError, so it has to run before another API call can replace the last
 * error.
 */
#include <windows.h>

#include <cerrno>

#include "core/sysio.h"
#include "core/winapi.h"

namespace orlank::core::sys {
namespace {

// The handle is borrowed: the descriptor still owns it, so callers here must not pass it to
// CloseHandle.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

ssize_t failIO() {
  win::FailWithLastError();
  return -1;
}

}  // namespace

// Translates the flags into access, disposition and attributes, opens the handle, checks what was
// opened, then wraps it. The third argument has no effect.
int Open(const std::string& path, int flags, int /*mode*/) {
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
      break;
  }
  // With the append right but no general write right, the system places each write at the current
  // end of the file, wherever the file position stands.
  if (flags & O_APPEND) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
  DWORD disposition = OPEN_EXISTING;
  // The most specific combination is tested first: O_CREAT with O_EXCL gives CREATE_NEW even if
  // O_TRUNC is also set, so an existing file is refused and not emptied.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  // Opens a link itself instead of its target; otherwise the attribute check below would see the
  // target and never report ELOOP.
  if (flags & O_NOFOLLOW) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Windows gives out a handle to a directory only with this flag.
  if (flags & O_DIRECTORY) attrs |= FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE h = CreateFileW(win::ExtendedPath(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::FailWithLastError();
  if (flags & (O_NOFOLLOW | O_DIRECTORY)) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
      // The error is taken before CloseHandle, which may overwrite it.
      int r = win::FailWithLastError();
      CloseHandle(h);
      return r;
    }
    int err = 0;
    if ((flags & O_NOFOLLOW) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) err = ELOOP;
    // Tested last, so it wins: a link to a file opened with both flags gives ENOTDIR, a link to a
    // directory ELOOP.
    if ((flags & O_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) err = ENOTDIR;
    if (err != 0) {
      CloseHandle(h);
      errno = err;
      return -1;
    }
  }
  // On success the descriptor owns the handle and _close releases both; on failure the handle is
  // still ours to close.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h),
                           _O_BINARY | (flags & O_APPEND ? _O_APPEND : 0));
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

ssize_t Read(int fd, void* buf, size_t n) {
  DWORD got = 0;
  // One call moves at most 1 GiB, so callers must loop on the returned count. Without the cap, a
  // request of 0x100000000 bytes would become 0 in a DWORD and look like end of file.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(handleOf(fd), buf, want, &got, nullptr)) {
    // A pipe whose writing end has closed counts as end of file, not as an error.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return failIO();
  }
  return got;
}

ssize_t Write(int fd, const void* buf, size_t n) {
  DWORD put = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::WriteFile(handleOf(fd), buf, want, &put, nullptr)) return failIO();
  return put;
}

ssize_t Pread(int fd, void* buf, size_t n, int64_t offset) {
  OVERLAPPED ov{};
  // The 64-bit offset is split into halves: 0x140000000 (5 GiB) gives Offset 0x40000000 and
  // OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(handleOf(fd), buf, want, &got, &ov)) {
    // With an explicit offset, reading at or past the end fails with this code, where a plain read
    // succeeds with 0 bytes.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return failIO();
  }
  return got;
}

ssize_t Pwrite(int fd, const void* buf, size_t n, int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD put = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::WriteFile(handleOf(fd), buf, want, &put, &ov)) return failIO();
  return put;
}

int Close(int fd) { return _close(fd); }

int Fsync(int fd) {
  if (!FlushFileBuffers(handleOf(fd))) return win::FailWithLastError();
  return 0;
}

int Fdatasync(int fd) { return Fsync(fd); }

// Replaces an existing target file. Copying is not enabled, so a move to another volume fails.
int Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::ExtendedPath(from).c_str(), win::ExtendedPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::FailWithLastError();
  }
  return 0;
}

int Unlink(const std::string& path) {
  if (!DeleteFileW(win::ExtendedPath(path).c_str())) return win::FailWithLastError();
  return 0;
}

int OpenUnnamedTemp(const std::string& dir) {
  std::wstring base = win::ExtendedPath(dir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring path = base + L"\\.orlank-spill-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
    // Share mode 0 keeps others from opening the file while it is in use, and the system deletes
    // it once the handle closes, even when the process dies.
    HANDLE h = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Only a taken name is retried, with the next attempt number in it; any other error ends the
      // loop at once.
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return win::FailWithLastError();
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Outputs are written only on success; mtimeNs may be null, size and regular may not.
int Fstat(int fd, int64_t* size, bool* regular, int64_t* mtimeNs) {
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE h = handleOf(fd);
  if (!GetFileInformationByHandle(h, &info)) return win::FailWithLastError();
  *size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  *regular = GetFileType(h) == FILE_TYPE_DISK &&
             !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  if (mtimeNs) {
    int64_t ticks = (static_cast<int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    *mtimeNs = ticks * 100;  // 100-ns ticks; the epoch does not matter for comparing
  }
  return 0;
}

}  // namespace orlank::core::sys
