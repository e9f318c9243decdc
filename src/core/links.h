// Resolving links in a path, on both systems.
#pragma once

#include <string>

#include "core/error.h"

namespace orlank::core {

// The absolute path with every link (on Windows: symbolic link, junction)
// resolved, of an entry that exists (realpath; GetFinalPathNameByHandleW).
// Errors are PathErrors of "realpath". Thread-safe.
Result<std::string> EvalSymlinks(const std::string& path);

}  // namespace orlank::core
