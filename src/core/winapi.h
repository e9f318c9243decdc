// Windows-only helpers at the system boundary: UTF-8 <-> UTF-16, the
// extended-length form of a path, and Win32 error codes as errno values.
//
// Inside the program paths are UTF-8 with "/" separators; a Windows API gets
// them through ExtendedPath. Thread-safe.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace orlank::core::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// An absolute path for the wide file APIs: "\" separators, "." and ".."
// resolved, and the "\\?\" (or "\\?\UNC\" for a share) prefix that lifts the
// 260-character limit. A relative path is taken against the working folder.
std::wstring ExtendedPath(std::string_view utf8);

// The program's form of a Windows path: "\" becomes "/" and the
// extended-length prefix is removed ("\\?\C:\x" -> "C:/x",
// "\\?\UNC\srv\share" -> "//srv/share").
std::string ToSlashPath(std::wstring_view path);

// The errno value closest to a Win32 error code (ERROR_FILE_NOT_FOUND ->
// ENOENT, ERROR_ACCESS_DENIED -> EACCES, ...; EIO for the rest).
int ErrnoFromWin32(unsigned long code);
// Sets errno from GetLastError() and returns -1.
int FailWithLastError();

// The text of a Win32 error code, without the trailing line break.
std::string Win32Message(unsigned long code);

}  // namespace orlank::core::win

#endif
