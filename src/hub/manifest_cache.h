// The prepared-manifest cache and the operations around it.
//
// Before any instruction asks for it, the page has the agent scan the chosen
// source folder; the manifest stays here so that the "manifest" instruction
// uploads it instead of scanning again. ManifestCache is the one slot (source
// path, tenant, manifest); ManifestPreparer holds the operations the account
// service binds for the page (prepare, targeted rescan, statistics, presence,
// clearing, saving a copy) and is the manifest provider of the work runner.
//
// Ownership: the account service makes one ManifestPreparer for the process
// and hands its dependencies in (tenant lookup, folder depth, the recorded
// window context, the emitter); the extractors are injectable for tests.
//
// Threads: every operation may be called from any thread. The cache's lock
// is held only while its three fields are read or replaced, never during a
// scan, an encoding or a dialog. A stored manifest is shared read-only by
// every reader (the work runner reads it from its own task); nobody changes a
// manifest once stored. Two prepares at once each empty the cache at their
// start; the one that stores last wins.
//
// Once the work runner has uploaded the cached manifest (ManifestUploaded),
// the cache moves it out of memory into an unnamed temporary file, so that a
// large source does not keep millions of file entries resident through the
// extracts that follow; every reader then gets a copy read back from that
// file, held only as long as the reader holds it. Where no temporary file can
// be made the manifest simply stays in memory.
//
// Events (guarded emission, on the window context when recorded, else on the
// caller's context; the scan and its events run on the caller's task):
//   "scan:progress"    {fileCount, folderCount, path, sourcePath, totalFolders}
//   "scan:unsafe_path" {path, reason, sourcePath}
//   "scan:large_file"  {filename, path, size, sourcePath}
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hub/events.h"
#include "bridge/runtime.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "extractors/local/manifest.h"
#include "fileops/fileops.h"
#include "schema/types.h"
#include "shellutil/emit.h"

namespace orlank::hub {

// The one slot. Store replaces all three fields at once.
class ManifestCache {
 public:
  struct Entry {
    schema::ManifestPtr manifest;
    std::string sourcePath;
    std::string tenantID;
    bool found = false;  // a manifest is cached
  };

  void Store(std::string sourcePath, std::string tenantID, schema::ManifestPtr manifest);
  Entry Load() const;
  bool Has() const;  // a manifest is cached (in memory or spilled)
  // Found when a manifest is cached and each argument is empty or equal to
  // the cached value.
  std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                         const std::string& tenantID) const;
  // Moves m out of memory when it is still the cached manifest (see above).
  void Spill(const schema::ManifestPtr& m);

  class SpilledManifest;

 private:
  mutable core::Mutex mu_;
  std::string sourcePath_ GUARDED_BY(mu_);        // exactly as the caller gave it
  std::string tenantID_ GUARDED_BY(mu_);
  schema::ManifestPtr manifest_ GUARDED_BY(mu_);  // null: empty or spilled
  std::shared_ptr<const SpilledManifest> spilled_ GUARDED_BY(mu_);  // set only while manifest_ is null
};

class ManifestPreparer {
 public:
  using GenerateFunc = std::function<core::Result<schema::Manifest>(
      const std::string& sourcePath, const std::string& tenantID, int depth,
      const extractors::local::ScanCallbacks* cb)>;
  using RescanFunc = std::function<core::Result<schema::Manifest>(
      const schema::Manifest* existing, const std::string& sourcePath,
      const std::vector<std::string>& names, int depth,
      const extractors::local::ScanCallbacks* cb)>;

  struct Options {
    // The active tenant (the account service's GetActiveTenantID).
    std::function<core::Result<std::string>(const core::ContextPtr&)> activeTenantID;
    // The service-given intermediary depth; null counts as 0.
    std::function<int()> intermediaryDepth;
    // The window context once recorded; an empty one before.
    std::function<bridge::AppContext()> windowContext;
    shellutil::Emitter emit = shellutil::ShellEmitter();
    GenerateFunc generate = extractors::local::GenerateManifestWithCallbacks;
    RescanFunc rescan = extractors::local::RescanClientFolders;
    // How often the extractor reports progress (tests shrink the interval).
    fileops::ProgressThrottle throttle;
  };

  explicit ManifestPreparer(Options opts);

  // Full scan of sourcePath for the active tenant; the cache is empty while
  // it runs and holds the new manifest after it. Errors: "source path is
  // required"; the tenant lookup's error or "no active tenant id"; the
  // extractor's error (the cache then stays empty).
  core::Result<fileops::FolderStats> PrepareManifest(const core::ContextPtr& ctx,
                                                     const std::string& sourcePath);
  // Rescans the named client folders (and any new ones) inside the cached
  // manifest of exactly this source path; without one, a full prepare.
  // largeFiles then lists only what the rescanned folders hold. Errors:
  // "source path is required", "at least one folder name is required", the
  // extractor's error (the cache then stays as it was).
  core::Result<fileops::FolderStats> RescanManifestFolders(
      const core::ContextPtr& ctx, const std::string& sourcePath,
      const std::vector<std::string>& folderNames);
  // Statistics of the cached manifest of exactly this path (byte-wise);
  // "no cached manifest for this path" otherwise. Large files in no fixed order.
  core::Result<fileops::FolderStats> GetCachedManifestStats(const std::string& sourcePath) const;
  bool HasCachedManifest() const;
  void ClearManifestCache();
  // Asks the window where to save the cached manifest and writes it there,
  // indented, mode 0644. "" when the user cancelled. Errors: "no manifest in
  // cache", "application context not available", "save dialog: ...",
  // "marshal manifest: ...", "write file: ...".
  core::Result<std::string> SaveManifestJSON();

  // The work runner's manifest provider (see ManifestCache).
  std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                         const std::string& tenantID) const;
  // The work runner has uploaded m: the cache need not hold it in memory.
  void ManifestUploaded(const schema::ManifestPtr& m) { cache_.Spill(m); }

  ManifestCache& Cache() { return cache_; }

 private:
  extractors::local::ScanCallbacks buildCallbacks(const core::ContextPtr& ctx,
                                                  const std::string& sourcePath,
                                                  std::vector<fileops::LargeFileInfo>& large) const;
  static fileops::FolderStats statsOf(const schema::Manifest& m,
                                      std::vector<fileops::LargeFileInfo> large);
  int depth() const;

  Options opts_;
  ManifestCache cache_;
};

}  // namespace orlank::hub
