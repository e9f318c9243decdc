// Full verification of an uploaded zip part, as the service does before it
// accepts a part of a client folder.
//
// The file is read from disk in fixed-size blocks (never whole): the end of
// central directory record (ZIP64 too), every central directory entry, every
// local header against its central entry, and every entry's data, inflated
// when deflated, against its CRC-32 and sizes. Entry names must be relative,
// valid UTF-8 (flagged as UTF-8 when not ASCII), free of "." and ".." elements
// and backslashes, and lie under "<prefix>/". Entries must not overlap.
// Thread-safe; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orlank::devservice {

struct ZipVerdict {
  bool ok = false;
  std::string problem;  // empty when ok
  int64_t entries = 0;
  int64_t uncompressedBytes = 0;
};

// requiredPrefix: the client folder name every entry must start with (followed
// by "/"); empty accepts any relative name.
ZipVerdict VerifyZipFile(const std::string& path, std::string_view requiredPrefix);

}  // namespace orlank::devservice
