/*
 * Bridges UTF-8, slash-separated paths and errno values to the Windows wide-character API. Paths
 * going in are made absolute and given the extended-length prefix, and paths coming out lose it
 * again. Win32 error codes become either an errno value, for callers that follow POSIX
 * conventions, or a readable message. The string conversions ask the system for the size first and
 * then fill a buffer of exactly that size.
 */
#include "core/winapi.h"

#include <windows.h>

#include <cerrno>

namespace orlank::core::win {

std::wstring Widen(std::string_view utf8) {
  // The conversion call treats a length of zero as an error, so empty input is answered here.
  if (utf8.empty()) return {};
  // With an explicit length the input needs no terminator, and the count returned includes none.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// "C:/a/../b" becomes "\\?\C:\b", and "//srv/share/f" becomes "\\?\UNC\srv\share\f".
std::wstring ExtendedPath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  // Slashes are converted first because Windows does not do it behind the extended prefix, and so
  // that the prefix test also sees "//?/".
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  // GetFullPathNameW resolves "." and ".." and a relative path; it works on
  // paths of any length when given no prefix.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  // The first call counted the terminator, the second does not, so the string is cut to the real
  // length.
  full.resize(n);
  if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // devices (\\.\pipe\...) stay as they are
  // Must come after the device test, since device paths start with two backslashes too.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string ToSlashPath(std::wstring_view p) {
  std::wstring s(p);
  // The UNC form is tested first, because the shorter prefix matches it as well and would leave
  // "UNC\" in the path.
  if (s.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    s = L"\\\\" + s.substr(8);
  } else if (s.rfind(L"\\\\?\\", 0) == 0) {
    s = s.substr(4);
  }
  for (auto& c : s) {
    if (c == L'\\') c = L'/';
  }
  return Narrow(s);
}

// Several Windows codes share one errno, so the exact cause is lost; use Win32Message on the
// original code to show it.
int ErrnoFromWin32(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file held open by another process is therefore reported like a permission problem.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

// Call it directly after the failing API call, before another one replaces the thread's last
// error. The -1 lets a caller return it straight on.
int FailWithLastError() {
  errno = ErrnoFromWin32(GetLastError());
  return -1;
}

std::string Win32Message(unsigned long code) {
  wchar_t* buf = nullptr;
  // With the allocate flag the system creates the buffer and stores its address in buf, hence the
  // cast of a pointer to a pointer. Inserts are ignored because no arguments are passed for them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    out = Narrow(std::wstring_view(buf, n));
    // System messages usually end in a period and a line break; trimming them lets the text stand
    // inside a longer message.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  // The buffer belongs to the caller and must go back through LocalFree, after its text was copied
  // into out.
  if (buf != nullptr) LocalFree(buf);
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

}  // namespace orlank::core::win
