// The name loop behind CreateTemp, one for both systems: the pattern's last
// "*" replaced by a random decimal number (the number appended when there is
// no "*"), tried until a name is free.
//
// Its source also holds what both systems share of the durable write's
// temporary files (write_leftovers.h): their name pattern, and the removal of
// those a killed write left behind.
//
// Owner: the file-system layer's sources (fs.cpp, fs_win.cpp); not for other
// callers, who use CreateTemp. Thread-safe: the random numbers come from a
// generator per thread.
//
// Errors: "pattern contains path separator" when the pattern holds any of
// `separators`; the open's own error ("open <path>: ...") when create fails
// with anything but EEXIST; "createtemp <dir>: too many attempts" after
// 10,000 names that were all taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace orlank::core {

// create(path) makes the file only if it does not exist yet and returns its
// descriptor, or -1 with errno set (EEXIST: the name is taken). An empty dir
// is the system temporary folder (TempDir).
Result<TempFile> CreateTempWith(std::string_view dir, std::string_view pattern, std::string_view separators,
                                const std::function<int(const std::string& path)>& create);

// This process's id (getpid, GetCurrentProcessId), defined by fs.cpp and
// fs_win.cpp: it names the durable write's temporary files.
uint32_t ThisProcessID();

}  // namespace orlank::core
