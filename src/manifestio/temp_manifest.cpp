/*
 * Puts a manifest into a fresh temporary file, either encoding it block by block or copying a
 * document that is already encoded. Both paths create the file, write through one helper, close
 * it, and only then report its path and size. Once the file exists, each failure passes through a
 * local discard step that closes and deletes it.
 */
#include "manifestio/temp_manifest.h"

#include <unistd.h>

#include <cerrno>

#include "core/sysio.h"
#include "core/fs.h"
#include "schema/manifest_json.h"

namespace orlank::manifestio {
namespace {

// A write may accept fewer bytes than offered: if 4096 of 10000 go out, the next call offers the
// remaining 5904. Empty data succeeds without a call.
core::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = core::sys::Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

}  // namespace

core::Result<TempManifest> WriteTempManifest(const schema::Manifest* m, const std::string& dir) {
  if (m == nullptr) return core::Fail(kErrManifestNil);
  auto tmp = core::CreateTemp(dir, kTempManifestPattern);
  if (!tmp) return core::Fail(core::Wrap("create temp manifest", tmp.error()));

  auto discard = [&](core::Error err) -> core::Result<TempManifest> {
    (void)tmp->Close();
    (void)core::RemoveFile(tmp->path);
    return core::Fail(std::move(err));
  };

  auto st = schema::WriteManifestJSON(*m, schema::JSONStyle::Compact,
                                      [&](std::string_view block) { return writeAll(tmp->fd, block, tmp->path); });
  if (!st) return discard(core::Wrap("encode manifest", st.error()));
  // Close can report a delayed write error, so its result decides too.
  if (auto c = tmp->Close(); !c) return discard(core::Wrap("close manifest file", c.error()));
  // The encoder's blocks are not counted on the way, so the size comes from the finished file.
  auto info = core::Stat(tmp->path);
  if (!info) return discard(core::Wrap("stat manifest file", info.error()));
  return TempManifest{tmp->path, info->size};
}

core::Result<TempManifest> WriteTempDocument(std::string_view pattern, std::string_view document,
                                             const std::string& dir) {
  auto tmp = core::CreateTemp(dir, pattern);
  if (!tmp) return core::Fail(core::Wrap("create temp manifest", tmp.error()));
  auto discard = [&](core::Error err) -> core::Result<TempManifest> {
    (void)tmp->Close();
    (void)core::RemoveFile(tmp->path);
    return core::Fail(std::move(err));
  };
  if (auto st = writeAll(tmp->fd, document, tmp->path); !st) return discard(core::Wrap("encode manifest", st.error()));
  if (auto c = tmp->Close(); !c) return discard(core::Wrap("close manifest file", c.error()));
  return TempManifest{tmp->path, static_cast<int64_t>(document.size())};
}

}  // namespace orlank::manifestio
