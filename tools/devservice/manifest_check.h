// Reading and validating the two manifest documents the agent uploads: the
// client-folder manifest of a folder source and the component manifest of a
// document cabinet ("filecabinetcs").
//
// Validation is what the service does before it plans a migration: version,
// time stamp, tenant, names (none of a client folder's or drawer's path
// elements NeverMigrated), sizes, the skipped rule and the summary totals.
// The result lists the units of work (client folders or drawers) in document
// order. CheckManifestFile also lists each unit on the disk when the tenant's
// source folder is known (accounting.h). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "devservice/accounting.h"
#include "devservice/config.h"

namespace orlank::devservice {

// The size above which the agent does not migrate a file.
inline constexpr int64_t kMaxFileSize = 2147483648LL;
// Manifests larger than this are refused unread.
inline constexpr int64_t kMaxManifestBytes = 512LL * 1024 * 1024;

struct WorkUnit {
  std::string id;     // client name or drawer id
  int64_t files = 0;  // files the agent will report ("files" of the extract)
  int64_t bytes = 0;  // bytes to migrate
  // The unit's files as found on the source (only when Tenant::sourcePath is set).
  std::optional<UnitListing> source;
};

struct ManifestVerdict {
  bool ok = false;
  std::string problem;  // empty when ok
  std::vector<WorkUnit> units;
  int64_t entries = 0;  // file entries listed (folder manifest) or expected files (cabinet)
};

ManifestVerdict CheckFolderManifest(const core::Json& doc, const Tenant& tenant);
ManifestVerdict CheckComponentManifest(const core::Json& doc, const Tenant& tenant);
// Reads the file and checks it by the tenant's source kind; with a known
// source folder, lists every unit there (a unit that cannot be listed fails
// the manifest).
ManifestVerdict CheckManifestFile(const std::string& path, const Tenant& tenant);

}  // namespace orlank::devservice
