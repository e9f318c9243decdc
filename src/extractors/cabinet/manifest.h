// The document-cabinet extractor: finds the drawers of a FileCabinet CS
// cabinet, lists each drawer's document files (.cci, .ccd) and builds the
// component manifest that describes the cabinet to the service.
//
// Each drawer is walked once, depth first with names ascending, no file is
// opened, sizes come from one lstat per regular file. Excluded names
// (fsfilter) are left out silently, an excluded folder with everything below
// it; other files that are not accepted are reported through onSkip.
//
// All operations run on the caller's thread; callbacks are called
// synchronously in walk order. The extractor never changes the cabinet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orlank::extractors::cabinet {

struct DrawerInfo {
  std::string id;       // the drawer folder's name
  std::string name;     // the same as id
  std::string absPath;  // absolute path of the drawer folder
};

struct Component {
  std::string drawerID;         // "drawerId"
  std::string drawerName;       // "drawerName"
  int64_t expectedFileCount = 0;  // "expectedFileCount"
  int64_t sizeBytes = 0;          // "sizeBytes"
  bool operator==(const Component&) const = default;
};

struct ComponentManifest {
  std::string manifestVersion;        // "manifestVersion", always "1.0"
  std::string generatedAt;            // "generatedAt", RFC 3339 UTC, whole seconds
  std::string tenantID;               // "tenantId"
  std::vector<Component> components;  // "components", [] when there are no drawers
};

// The document as the pipeline uploads it: compact, "<", ">" and "&" escaped,
// followed by a line feed.
core::Json ToJSON(const ComponentManifest& m);
std::string EncodeComponentManifest(const ComponentManifest& m);

struct DrawerCallbacks {
  // (drawers done, files accepted in the drawer just finished, total drawers).
  std::function<void(int64_t done, int64_t files, int64_t total)> onProgress;
  // (path relative to the drawer, "/" separators; reason): a regular, not
  // excluded file that is not accepted.
  std::function<void(const std::string& path, const std::string& reason)> onSkip;
};

// The accepted files of one drawer.
struct DrawerFiles {
  std::vector<std::string> paths;  // absolute, in walk order
  int64_t count = 0;
  int64_t totalBytes = 0;
};

// Subfolders of the cabinet folder whose names are not excluded, names ascending.
// Errors: "failed to resolve source path: ..."; "failed to read source directory %s: ...".
core::Result<std::vector<DrawerInfo>> DiscoverDrawers(const std::string& sourcePath);

// A file is accepted when it is regular, not excluded, has the extension
// .cci or .ccd in any letter case and a size above 0 and at most 2 GiB.
// callbacks may be null. Error: "enumerate drawer %s: ..." (drawer ID).
core::Result<DrawerFiles> EnumerateDrawerFiles(const DrawerInfo& drawer, const DrawerCallbacks* callbacks);

// Errors: "source path is required"; "tenant ID is required"; those of
// DiscoverDrawers and EnumerateDrawerFiles.
core::Result<ComponentManifest> GenerateComponentManifestWithCallbacks(const std::string& sourcePath,
                                                                       const std::string& tenantID,
                                                                       const DrawerCallbacks* callbacks);
core::Result<ComponentManifest> GenerateComponentManifest(const std::string& sourcePath,
                                                          const std::string& tenantID);

}  // namespace orlank::extractors::cabinet
