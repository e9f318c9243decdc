// The manifest: what a local source folder holds, one entry per client folder
// with its file list. It is uploaded before any client folder is extracted,
// and the service later names client folders by the same client names.
//
// A Manifest is built by the client-folder extractor and is read-only once
// handed out: the prepared-manifest cache and the work runner share it between
// threads, and a targeted rescan shares the file lists of the clients it kept
// with the manifest it came from. Hence the lists are held as
// shared_ptr<const ...>: nobody may change one in place.
//
// Memory matters here (a source can hold millions of files): a ClientFile is
// its path, its size and a flag, nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orlank::schema {

inline constexpr const char* kManifestVersion = "1.0";

struct ClientFile {
  std::string Path;       // "path": relative to the client folder, "/" separators
  int64_t SizeBytes = 0;  // "sizeBytes"
  bool Skipped = false;   // "skipped", omitted when false
  bool operator==(const ClientFile&) const = default;
};

using ClientFileList = std::vector<ClientFile>;
using ClientFileListPtr = std::shared_ptr<const ClientFileList>;

struct Summary {
  int64_t TotalClients = 0;    // "totalClients"
  int64_t TotalFiles = 0;      // "totalFiles": files whose Skipped is false
  int64_t TotalSizeBytes = 0;  // "totalSizeBytes": their sizes summed
  bool operator==(const Summary&) const = default;
};

// A client folder the document cannot name (see Manifest::LeftOut).
struct LeftOutFolder {
  std::string Name;    // relative to the source root, bytes that are not UTF-8 escaped as \xNN
  std::string Reason;
  bool operator==(const LeftOutFolder&) const = default;
};

struct Manifest {
  std::string ManifestVersion;  // "manifestVersion", always "1.0"
  std::string GeneratedAt;      // "generatedAt", RFC 3339 UTC, whole seconds
  std::string TenantID;         // "tenantId"
  schema::Summary Summary;      // "summary"
  // "clients": client name -> files. std::map keeps the names in ascending
  // byte order, the order in which the document lists them.
  std::map<std::string, ClientFileListPtr> Clients;
  // Client folders left out of the document because their names are not
  // valid UTF-8 (the service could never name them back). Not part of the
  // document; whoever uploads it tells the user.
  std::vector<LeftOutFolder> LeftOut;

  // Files that will be uploaded (Skipped false) and their total size,
  // recomputed from the client lists.
  int64_t UploadFileCount() const;
  int64_t UploadSizeBytes() const;
};

using ManifestPtr = std::shared_ptr<const Manifest>;

// The single entry that stands for a client folder with no listed file, so
// that every client has a non-empty list.
ClientFileListPtr PlaceholderList();

}  // namespace orlank::schema
