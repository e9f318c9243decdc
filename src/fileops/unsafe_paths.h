// Names the target cannot store, and how to clean them.
//
// The cloud target stores Windows-compatible names, so the agent always
// judges with the "windows" rule set, whatever it runs on; the "darwin" rules
// exist for a macOS build of the same code. A finding is reported for the
// entry's own name only (the last path element); the path says where it is.
//
// Everything here is stateless and callable from any thread. Validation only
// reads the tree; nothing on disk changes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace orlank::fileops {

// One finding. Path is relative to the validated root, "/" separators, no
// leading separator. Reason is one of the texts below.
struct UnsafePath {
  std::string path;    // "path"
  std::string reason;  // "reason"
  bool operator==(const UnsafePath&) const = default;
};

inline constexpr const char* kReasonControlChars = "contains control characters";
inline constexpr const char* kReasonTrailingDotSpace = "ends with dot or space";
inline constexpr const char* kReasonReservedChars = "contains reserved characters";
inline constexpr const char* kReasonDeviceName = "reserved device name";
inline constexpr const char* kReasonDarwinSpace = "leading or trailing space";
inline constexpr const char* kReasonDarwinColon = "contains ':'";

// The platform whose rules the agent applies (see the top of this file).
inline constexpr std::string_view kTargetPlatform = "windows";

// Past this, validation gives up: a walk of a slow network share must not
// keep the user waiting without an answer.
inline constexpr std::chrono::seconds kValidationTimeLimit{120};

// The reason text for one name under the target platform's rules, or "" when
// the name is acceptable.
std::string UnsafeNameReason(std::string_view name);
// The same rule with the platform ("windows", "darwin") given; any other
// platform only applies the control-character test.
std::string UnsafeNameReason(std::string_view name, std::string_view platform);
// A code point below U+0020, or U+FFFD (what every invalid UTF-8 byte decodes to).
bool HasControlChar(std::string_view name);
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9 and COM or LPT
// with a superscript 1, 2 or 3, in any letter case, trailing spaces ignored.
bool IsWindowsDeviceName(std::string_view stem);

// Every name below root (an absolute folder) that cannot be migrated, in walk
// order (depth first, names ascending, a folder before its contents). Nothing
// is filtered out: hidden and excluded names are judged too. Links are
// reported, never followed. The root's own name is not judged.
// Errors:
//   - root cannot be queried: the file-system error as it came (no list);
//   - root is not a folder: "path is not a directory" (no list);
//   - an entry below root cannot be listed: that error, with the findings so far;
//   - past the time limit: "validation exceeded time limit" (no list).
core::Result<std::vector<UnsafePath>> ValidateUnsafePaths(const std::string& root);
// The same with the time limit given (tests shrink it). When the walk stops
// on an entry's error, `partial` (if given) receives the findings so far.
core::Result<std::vector<UnsafePath>> ValidateUnsafePaths(const std::string& root,
                                                          core::Duration limit,
                                                          std::vector<UnsafePath>* partial);

// A name that passes the target platform's rules: control characters and
// reserved characters dropped, trailing dots and spaces removed, "_" put in
// front of a device name, "_renamed" when nothing is left.
std::string CleanName(std::string_view name);
std::string CleanName(std::string_view name, std::string_view platform);

// JSON as the window exchanges it. An empty list reaches the window as null.
core::Json ToJSON(const UnsafePath& p);
core::Json UnsafePathsToJSON(const std::vector<UnsafePath>& list);
// Accepts null (an empty list) or an array of {"path", "reason"} objects.
core::Result<std::vector<UnsafePath>> ParseUnsafePaths(const core::Json& v);

}  // namespace orlank::fileops

namespace orlank::fileops {
// nlohmann's hooks, for the bridge's argument and result conversion. Missing
// or null keys read as empty texts; a key of another type throws nlohmann's
// type_error, which the bridge answers with 400.
void to_json(core::Json& j, const UnsafePath& p);
void from_json(const core::Json& j, UnsafePath& p);
}  // namespace orlank::fileops
