// What a durable write (core::WriteFileAtomic) leaves behind when its process
// is killed between creating its temporary file and the rename: that file,
// beside the record, named from the record and the writing process's id
// (".config.json.tmp-<pid>-<n>"). The pattern is defined here once for both
// systems' writes, and the removal of such leftovers is for the start of the
// program, which alone knows (holding the single-instance lock of its
// app-data folder) that no other process of it writes there.
//
// The process id, not a time stamp, tells a write under way from a killed
// one: file times are kept at the file system's own granularity, which may
// be coarser than the clock a start reads, so a write begun just after a
// start can carry an earlier time.
//
// Threads: any; RemoveAtomicWriteLeftovers never touches this process's own
// temporary files, so writes may run beside it.
#pragma once

#include <string>

#include "core/error.h"

namespace orlank::core {

// The name pattern of this process's WriteFileAtomic temporary file for
// path: ".<name>.tmp-<pid>-*".
std::string AtomicWriteTempPattern(const std::string& path);

// Removes the temporary files that WriteFileAtomic calls of other, killed,
// processes left in dir (".<name>.tmp-<pid>-<n>", regular files, <pid> not
// this process's). Nothing else in dir is touched; a leftover whose process
// id this process happens to reuse stays until a later start. A missing dir
// is no error; a failed listing or removal is its PathError, and the files
// removed before it are gone.
Status RemoveAtomicWriteLeftovers(const std::string& dir);

}  // namespace orlank::core
