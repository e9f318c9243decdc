// Checks of the folder names the service hands out (client folder IDs of an
// extract, drawer IDs of a document cabinet).
//
// Such a name is outside input: it is joined to a local root folder, so it is
// checked before anything below that root is read. The lexical check refuses
// a name that could point elsewhere on its own; the resolved check refuses a
// folder that leads out of the root through a symbolic link on the way.
//
// Errors name the kind of ID ("extract id", "drawer id") and the ID itself
// (except for a NUL byte, which the text could not carry):
//   "<what> is empty"
//   "<what> contains a NUL byte"
//   "<what> contains a backslash: <id>"        (relative paths)
//   "<what> contains a path separator: <id>"   (single names: "/" or "\")
//   "<what> is absolute: <id>"
//   "<what> has a '..' element: <id>"
//   "<refusal>: <id>"                          (resolved check)
//
// Thread-safe; the resolved check reads the file system (realpath).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::agent {

enum class IDShape {
  RelativePath,  // folders below the root may be named ("group/client")
  SingleName,    // one folder directly below the root
};

core::Status checkServiceID(std::string_view what, const std::string& id, IDShape shape);

// root/id, resolved, must lie strictly below root resolved. A folder that does
// not exist passes (the caller's wait for it reports that).
core::Status checkResolvedInside(const std::string& root, const std::string& id, std::string_view refusal);

}  // namespace orlank::agent
