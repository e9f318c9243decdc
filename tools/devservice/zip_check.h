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
#include <vector>

namespace orlank::devservice {

// One file entry of a verified part (folder entries, names ending in "/",
// are not listed).
struct ZipFileEntry {
  std::string name;  // as stored, e.g. "Acme Ltd/2024/a.pdf"
  int64_t size = 0;  // uncompressed
  uint32_t crc32 = 0;
};

struct ZipVerdict {
  bool ok = false;
  std::string problem;  // empty when ok
  int64_t entries = 0;
  int64_t uncompressedBytes = 0;
  std::vector<ZipFileEntry> files;  // filled only when ok, in central directory order
};

// requiredPrefix: the client folder name every entry must start with (followed
// by "/"); empty accepts any relative name.
ZipVerdict VerifyZipFile(const std::string& path, std::string_view requiredPrefix);

}  // namespace orlank::devservice
