/*
 * Writes a list of items as a real zip archive through minizip, in the order given and with names
 * unaltered, so tests can also produce bad or repeated names.
 */
#include "zip_fixture.h"

#include <minizip/zip.h>
#include <zlib.h>

namespace orlank::devservice::testing {

bool WriteZip(const std::string& path, const std::vector<ZipItem>& items, bool zip64) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) return false;
  bool ok = true;
  for (const auto& it : items) {
    zip_fileinfo info{};
    int method = it.deflate ? Z_DEFLATED : 0;
    int level = it.deflate ? Z_DEFAULT_COMPRESSION : 0;
    // After a failure the remaining calls are skipped, but zipClose still runs to release the
    // handle. 0x800 is the zip flag for UTF-8 names.
    ok = ok && zipOpenNewFileInZip4_64(zf, it.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, 0,
                                       -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                       it.utf8Flag ? 0x800 : 0, zip64 ? 1 : 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zf, it.content.data(), static_cast<unsigned>(it.content.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
  }
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

}  // namespace orlank::devservice::testing
