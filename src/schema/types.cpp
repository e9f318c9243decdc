#include "schema/types.h"

namespace orlank::schema {

int64_t Manifest::UploadFileCount() const {
  int64_t n = 0;
  for (const auto& [name, files] : Clients) {
    if (!files) continue;
    for (const auto& f : *files) n += f.Skipped ? 0 : 1;
  }
  return n;
}

int64_t Manifest::UploadSizeBytes() const {
  int64_t n = 0;
  for (const auto& [name, files] : Clients) {
    if (!files) continue;
    for (const auto& f : *files) n += f.Skipped ? 0 : f.SizeBytes;
  }
  return n;
}

ClientFileListPtr PlaceholderList() {
  static const ClientFileListPtr kPlaceholder =
      std::make_shared<const ClientFileList>(ClientFileList{ClientFile{"", 0, true}});
  return kPlaceholder;
}

}  // namespace orlank::schema
