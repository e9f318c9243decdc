// The client-folder extractor: builds the manifest of a source folder tree.
//
// Client folders sit at the service-given intermediary depth below the source
// root (depth 0: the root's subfolders; depth 1: their subfolders, named
// "Group/Client"; ...). Each client folder is walked once, depth first with
// names ascending; no file is opened, sizes come from one lstat per regular
// file. Excluded names (fsfilter) are left out, an excluded folder with
// everything below it; links are neither listed nor followed; unreadable
// entries inside a client are passed over silently.
//
// Building and rescanning walk several client folders at once, one worker
// thread per core (at most four), all joined before the call returns; the
// callbacks are called synchronously on the caller's thread, in walk order,
// a folder's unsafe names and large files once its walk is done. Progress
// goes on while the caller waits for the next folder. The manifest returned belongs to the
// caller; a rescan's result shares the file lists of the clients it kept with
// the manifest it came from, so neither may be changed in place. The
// extractor never writes to the source tree and does not check the tenant.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "fileops/fileops.h"
#include "schema/types.h"

namespace orlank::extractors::local {

// Optional callbacks; every member may be empty, and the record itself may be
// absent (a null pointer).
struct ScanCallbacks {
  // (absolute source root, clients started, files seen, total client folders),
  // throttled to one call per `throttle.every` entries (clients plus files) or
  // per `throttle.interval`. No final call is made.
  fileops::ProgressFunc onProgress;
  // (path relative to the source root, reason): an entry inside a client
  // folder, or the client folder itself, has an unsafe name.
  std::function<void(const std::string& path, const std::string& reason)> onUnsafePath;
  // (path relative to the source root, file name, formatted size): a file
  // larger than 2 GiB.
  std::function<void(const std::string& path, const std::string& name, const std::string& size)> onLargeFile;
  fileops::ProgressThrottle throttle;
  // How many client folders are walked at once; 0: one per core, at most
  // four. With one, the walk runs on the caller's thread and progress is
  // checked after every file; with more, after every folder and every 100 ms
  // (or throttle.interval) while the caller waits for the next one.
  int scanWorkers = 0;
};

// Names that are not valid UTF-8 cannot be written in the document (JSON
// would turn their odd bytes into U+FFFD, and different names into one): a
// file or folder so named inside a client is left out (the extract skips it
// with a reason), and a client folder so named (or below a group folder so
// named) is left out and listed in Manifest::LeftOut with
// kReasonClientNotUTF8. onUnsafePath still reports each of them.
inline constexpr const char* kReasonClientNotUTF8 =
    "client folder name is not valid UTF-8: the whole folder was left out of the migration";

// A negative depth counts as 0.
// Errors: "source path is required"; "failed to resolve source path: ...";
// "failed to read directory %s: ..." when the root or an intermediary folder
// cannot be listed.
core::Result<schema::Manifest> GenerateManifestWithCallbacks(const std::string& sourcePath,
                                                             const std::string& tenantID, int depth,
                                                             const ScanCallbacks* callbacks);
core::Result<schema::Manifest> GenerateManifest(const std::string& sourcePath, const std::string& tenantID,
                                                int depth);

// A new manifest in which the named clients (names as they stand in
// `existing`) and every client folder new since `existing` are enumerated
// afresh; the other clients keep their lists. A named client whose folder is
// gone drops out; an unnamed client whose folder is gone stays.
// Errors: "existing manifest is required for targeted rescan", and those of
// building.
core::Result<schema::Manifest> RescanClientFolders(const schema::Manifest* existing, const std::string& sourcePath,
                                                   const std::vector<std::string>& folderNames, int depth,
                                                   const ScanCallbacks* callbacks);

struct ClientFolder {
  std::string name;     // relative to the source root, "/" separators
  std::string absPath;
};

core::Result<std::vector<ClientFolder>> DiscoverClientFolders(const std::string& root, int depth);
// Summary of the client lists: TotalClients, TotalFiles, TotalSizeBytes.
schema::Summary UploadStats(const std::map<std::string, schema::ClientFileListPtr>& clients);

}  // namespace orlank::extractors::local
