// The manifest as the file that is uploaded.
//
// WriteTempManifest encodes a manifest into a new file "orlank-manifest-*.json"
// in the system temporary folder: compact JSON on one line, then one line
// feed (schema::JSONStyle::Compact, the same document SaveManifestJSON writes
// indented). The encoder streams into the file, so a large manifest is never
// held whole in memory.
//
// Ownership: the caller owns the returned file and deletes it. On any failure
// after the file was created it is closed and deleted here, so a failure
// leaves nothing behind.
//
// Errors (each wraps its cause, which stays testable with Is/As):
//   "manifest is nil"                       no manifest given
//   "create temp manifest: <cause>"         the file could not be created
//   "encode manifest: <cause>"              writing the document failed
//   "close manifest file: <cause>"
//   "stat manifest file: <cause>"
//
// Thread-safe: each call works on its own file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "schema/types.h"

namespace orlank::manifestio {

inline constexpr char kTempManifestPattern[] = "orlank-manifest-*.json";

struct TempManifest {
  std::string path;
  int64_t size = 0;  // bytes, as the file system reports them
};

inline const core::Sentinel kErrManifestNil{"manifest is nil"};

// dir: where to create the file; "" is the system temporary folder.
core::Result<TempManifest> WriteTempManifest(const schema::Manifest* m, const std::string& dir = "");

// The same file for a document already encoded (the component manifest of a
// document cabinet): a new file named from pattern (its "*" replaced by a
// random string) in dir, holding document as given. Same errors, same
// cleanup; "encode manifest: <cause>" is then the failure to write it. size
// is the document's length.
core::Result<TempManifest> WriteTempDocument(std::string_view pattern, std::string_view document,
                                             const std::string& dir = "");

}  // namespace orlank::manifestio
