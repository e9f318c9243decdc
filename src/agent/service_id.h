// Checks of the folder names the service hands out (client folder IDs of an
// extract, drawer IDs of a document cabinet).
//
// Such a name is outside input: it is joined to a local root folder, so it is
// checked before anything below that root is read. The lexical check refuses
// a name that could point elsewhere on its own, on Linux or on Windows alike
// (the cloud stores Windows names, so every rule applies on both systems),
// and a name that is not written the one way the agent's own manifest writes
// it; the resolved check refuses a folder that leads out of the root through
// a symbolic link on the way; the link check refuses a folder reached through
// a symbolic link at all (the walk does not follow links, so it would find
// nothing there).
//
// Errors name the kind of ID ("extract id", "drawer id") and the ID itself
// (except for a NUL byte, which the text could not carry). In the order the
// lexical check tries them:
//   "<what> is empty"
//   "<what> contains a NUL byte"
//   "<what> contains a backslash: <id>"        (relative paths; UNC and device
//                                               prefixes such as \\server\ or \\?\)
//   "<what> contains a path separator: <id>"   (single names: "/" or "\")
//   "<what> is absolute: <id>"                 (a leading "/", "//server/share" too)
//   "<what> has a drive letter: <id>"          ("C:", "c:/x", "C:name")
//   "<what> has an empty element: <id>"        ("Odd/", "Odd//x")
//   "<what> has a '..' element: <id>"
//   "<what> has a '.' element: <id>"           ("./Odd", "Odd/.")
//   "<what> has an element beginning with a dot: <id>"  (never migrated)
//   "<what> names an alternate data stream: <id>"       ("name:stream")
//   "<what> is not a Windows name (<reason>): <id>"     (the folder check's
//       rules of fileops::UnsafeNameReason: control characters, reserved
//       characters, trailing dots or spaces that Windows strips, reserved
//       device names such as CON, NUL, COM1)
//   "<refusal>: <id>"                          (resolved and link checks)
//
// Thread-safe; the resolved and link checks read the file system.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::agent {

enum class IDShape {
  RelativePath,  // folders below the root may be named ("group/client")
  SingleName,    // one folder directly below the root
};

core::Status CheckServiceID(std::string_view what, const std::string& id, IDShape shape);

// root/id, resolved, must lie strictly below root resolved. A folder that does
// not exist passes (the caller's wait for it reports that).
core::Status CheckResolvedInside(const std::string& root, const std::string& id, std::string_view refusal);

// Neither root/id nor any folder between root and it may be a symbolic link
// A missing element passes, as above.
core::Status CheckNoLinkOnTheWay(const std::string& root, const std::string& id, std::string_view refusal);

}  // namespace orlank::agent
