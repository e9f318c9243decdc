/*
 * Describes a cabinet folder as a list of drawers with file counts and sizes. DiscoverDrawers
 * takes the direct subfolders, EnumerateDrawerFiles walks each of them and sorts its files into
 * accepted and skipped, and the generating function adds up one component per drawer. ToJSON and
 * the encoder then turn the result into the uploaded text. No state is kept between calls, and the
 * first drawer that fails ends the whole build.
 */
#include "extractors/cabinet/manifest.h"

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "fileops/fileops.h"
#include "fileops/unsafe_paths_fix.h"
#include "fsfilter/filter.h"

namespace orlank::extractors::cabinet {

core::Json ToJSON(const ComponentManifest& m) {
  core::Json j = core::Json::object();
  j["manifestVersion"] = m.manifestVersion;
  j["generatedAt"] = m.generatedAt;
  j["tenantId"] = m.tenantID;
  // Made as an array at once, so a cabinet without drawers yields [] and not null.
  core::Json comps = core::Json::array();
  for (const auto& c : m.components) {
    core::Json o = core::Json::object();
    o["drawerId"] = c.drawerID;
    o["drawerName"] = c.drawerName;
    o["expectedFileCount"] = c.expectedFileCount;
    o["sizeBytes"] = c.sizeBytes;
    comps.push_back(std::move(o));
  }
  j["components"] = std::move(comps);
  return j;
}

std::string EncodeComponentManifest(const ComponentManifest& m) { return core::Marshal(ToJSON(m)) + "\n"; }

core::Result<std::vector<DrawerInfo>> DiscoverDrawers(const std::string& sourcePath) {
  auto abs = core::AbsPath(sourcePath);
  if (!abs) return core::Fail(core::Wrap("failed to resolve source path", abs.error()));
  auto list = core::ReadDir(*abs);
  if (!list) return core::Fail(core::Wrap(fmt::format("failed to read source directory {}", *abs), list.error()));
  std::vector<DrawerInfo> out;
  for (const auto& e : *list) {
    // Files lying directly in the cabinet folder belong to no drawer and are passed over without a
    // report.
    if (e.type != core::FileType::Directory || fsfilter::ShouldExclude(e.name)) continue;
    // The folder name serves as the id, so a renamed drawer folder appears in the manifest under a
    // new drawerId.
    out.push_back(DrawerInfo{e.name, e.name, core::JoinPath(*abs, e.name)});
  }
  return out;
}

core::Result<DrawerFiles> EnumerateDrawerFiles(const DrawerInfo& drawer, const DrawerCallbacks* callbacks) {
  const bool wantSkip = callbacks != nullptr && static_cast<bool>(callbacks->onSkip);
  const std::string root = core::CleanPath(drawer.absPath);
  // Where the relative part of a path starts. For the root "/cab/A" (6 characters) it is 7, so
  // "/cab/A/sub/x.cci" gives "sub/x.cci"; the root "/" already ends in the separator, so there it
  // is 1.
  const size_t relStart = root == "/" ? 1 : root.size() + 1;
  DrawerFiles out;
  auto st = core::WalkDir(root, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr) return core::WalkAction::Continue;  // unreadable: passed over
    const bool isDir = e.type == core::FileType::Directory;
    if (fsfilter::ShouldExclude(e.name)) return isDir ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    if (e.type != core::FileType::Regular) return core::WalkAction::Continue;
    // The listing may be out of date by now, so the type is checked again along with the size; a
    // file gone or replaced since is passed over.
    auto info = e.Info();
    if (!info || !info->IsRegular()) return core::WalkAction::Continue;
    // Folded so that ".CCI" matches too. The skip reason below quotes this folded form, not the
    // spelling in the name.
    std::string ext = fileops::FoldName(core::Ext(e.name));
    auto rel = [&] { return e.path.size() > root.size() ? e.path.substr(relStart) : e.name; };
    if (ext == ".cci" || ext == ".ccd") {
      // Both limits matter: 0 bytes is reported as empty, exactly 2 GiB is still accepted, and one
      // byte more is reported as too large.
      if (info->size > 0 && info->size <= fileops::kMaxFileSize) {
        out.paths.push_back(e.path);
        out.totalBytes += info->size;
      } else if (wantSkip) {
        callbacks->onSkip(rel(), info->size == 0 ? std::string("empty file")
                                                 : fmt::format("file size {} bytes exceeds threshold", info->size));
      }
    } else if (wantSkip) {
      callbacks->onSkip(rel(), fmt::format("unsupported extension {} (only .cci/.ccd allowed)", core::Quote(ext)));
    }
    return core::WalkAction::Continue;
  });
  // A failed walk discards the paths gathered so far; the caller gets no partial list.
  if (!st) return core::Fail(core::Wrap(fmt::format("enumerate drawer {}", drawer.id), st.error()));
  out.count = static_cast<int64_t>(out.paths.size());
  return out;
}

core::Result<ComponentManifest> GenerateComponentManifestWithCallbacks(const std::string& sourcePath,
                                                                       const std::string& tenantID,
                                                                       const DrawerCallbacks* callbacks) {
  if (sourcePath.empty()) return core::Fail("source path is required");
  if (tenantID.empty()) return core::Fail("tenant ID is required");
  auto drawers = DiscoverDrawers(sourcePath);
  if (!drawers) return core::Fail(drawers.error());
  ComponentManifest m;
  m.components.reserve(drawers->size());
  const int64_t total = static_cast<int64_t>(drawers->size());
  for (const auto& d : *drawers) {
    auto files = EnumerateDrawerFiles(d, callbacks);
    if (!files) return core::Fail(files.error());
    // A drawer without accepted files still gets its component, with count 0 and size 0.
    m.components.push_back(Component{d.id, d.name, files->count, files->totalBytes});
    if (callbacks != nullptr && callbacks->onProgress) {
      // Reported after the component is added, so with three drawers the first number runs 1, 2,
      // 3.
      callbacks->onProgress(static_cast<int64_t>(m.components.size()), files->count, total);
    }
  }
  m.manifestVersion = "1.0";
  // Taken after the walks, so it marks the end of the scan.
  m.generatedAt = core::FormatRFC3339(core::WallNow());
  m.tenantID = tenantID;
  return m;
}

core::Result<ComponentManifest> GenerateComponentManifest(const std::string& sourcePath,
                                                          const std::string& tenantID) {
  return GenerateComponentManifestWithCallbacks(sourcePath, tenantID, nullptr);
}

}  // namespace orlank::extractors::cabinet
