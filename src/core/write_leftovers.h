// What a durable write (core::WriteFileAtomic) leaves behind when its process
// is killed between creating its temporary file and the rename: that file,
// beside the record, named from the record (".config.json.tmp-<n>"). The
// pattern is defined here once for both systems' writes, and the removal of
// such leftovers is for the start of the program, which alone knows that no
// earlier process still writes there.
//
// Threads: any; RemoveAtomicWriteLeftovers leaves alone what this process
// may be writing (files changed after `before`).
#pragma once

#include <string>

#include "core/error.h"
#include "core/timeutil.h"

namespace orlank::core {

// The name pattern of WriteFileAtomic's temporary file for path: ".<name>.tmp-*".
std::string AtomicWriteTempPattern(const std::string& path);

// Removes the temporary files that WriteFileAtomic calls killed before their
// rename left in dir (".<name>.tmp-<digits>", regular files), those last
// changed before `before`: a write of this process, begun after `before`, is
// never touched. Nothing else in dir is. A missing dir is no error; a failed
// listing or removal is its PathError, and the files removed before it are gone.
Status RemoveAtomicWriteLeftovers(const std::string& dir, WallTime before);

}  // namespace orlank::core
