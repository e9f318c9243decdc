/*
 * Turns calls from the page into source-folder work: Bind registers the commands, and most of them
 * refuse an empty path, make the rest absolute through resolve and pass it to a package function.
 * CheckSourcePath and ScanFolder use the path as given. The depth and the application context are
 * asked of their suppliers on each call that needs them, so a later change is picked up without
 * binding again.
 */
#include "fileops/source_commands.h"

#include "core/fs.h"
#include "core/path.h"
#include "shellutil/events.h"

namespace orlank::fileops {
namespace {

core::Result<std::string> resolve(const std::string& path) {
  auto abs = core::AbsPath(path);
  if (!abs) return core::Fail(core::Wrap("failed to resolve path", abs.error()));
  return abs;
}

}  // namespace

bridge::AppContext SourceFolderCommands::appContext() const {
  // Without a supplier the context is empty; the scan callback and OpenFolderDialog both test for
  // that before touching the runtime.
  return opts_.appContext ? opts_.appContext() : bridge::AppContext{};
}

bool SourceFolderCommands::CheckSourcePath(const std::string& path) const {
  if (path.empty()) return false;
  auto info = core::Stat(path);
  return info && info->IsDir();
}

core::Result<std::vector<UnsafePath>> SourceFolderCommands::ValidateSourcePath(const std::string& path) const {
  // Tested before resolving, so "" gets this text and never reaches AbsPath.
  if (path.empty()) return core::Fail("path is required");
  auto abs = resolve(path);
  if (!abs) return core::Fail(abs.error());
  return ValidateUnsafePaths(*abs);
}

core::Status SourceFolderCommands::ValidateSourcePathLight(const std::string& path) const {
  if (path.empty()) return core::Fail("path is required");
  auto abs = resolve(path);
  if (!abs) return core::Fail(abs.error());
  // The qualifier is needed: the bare name would find this member and call it again without end.
  return fileops::ValidateSourcePathLight(*abs);
}

core::Result<PathInfo> SourceFolderCommands::QuickPathInfo(const std::string& path) const {
  if (path.empty()) return core::Fail("path is required");
  auto abs = resolve(path);
  if (!abs) return core::Fail(abs.error());
  int depth = opts_.intermediaryDepth ? opts_.intermediaryDepth() : 0;
  // A supplied depth of -1 becomes 0 here, because the package function expects a depth that is
  // not negative.
  return fileops::QuickPathInfo(*abs, depth < 0 ? 0 : depth);
}

core::Result<FolderStats> SourceFolderCommands::ScanFolder(const std::string& path) const {
  bridge::AppContext app = appContext();
  // The context is captured by value and stays the same for the whole scan. The unnamed last
  // argument is the total, which this scan passes as 0.
  ProgressFunc onProgress = [app](const std::string& root, int64_t folders, int64_t files, int64_t) {
    // Without a context the scan still runs and returns its counts; only the reports are dropped.
    if (!app) return;
    core::Json m = core::Json::object();
    m["fileCount"] = files;
    m["folderCount"] = folders;
    m["path"] = root;
    app.runtime->EventsEmit(shellutil::kEventScanProgress, {std::move(m)});
  };
  return ScanFolderWithProgress(path, onProgress, opts_.throttle);
}

core::Result<std::vector<RenameProposal>> SourceFolderCommands::ProposeUnsafeRenames(
    const std::string& sourcePath, const std::vector<UnsafePath>& unsafe) const {
  if (sourcePath.empty()) return core::Fail("source path is required");
  auto abs = resolve(sourcePath);
  if (!abs) return core::Fail(abs.error());
  return ProposeRenames(*abs, unsafe);
}

core::Status SourceFolderCommands::ApplyUnsafeRenames(const std::string& sourcePath,
                                                      const std::vector<RenameProposal>& proposals) const {
  if (sourcePath.empty()) return core::Fail("source path is required");
  auto abs = resolve(sourcePath);
  if (!abs) return core::Fail(abs.error());
  return ApplyRenames(*abs, proposals);
}

core::Result<std::string> SourceFolderCommands::BrowseForFolder() const { return OpenFolderDialog(appContext()); }

void SourceFolderCommands::Bind(bridge::Registry& r) const {
  r.Bind("App", "CheckSourcePath", this, &SourceFolderCommands::CheckSourcePath);
  // Bound through a lambda so that UnsafePathsToJSON does the encoding: an empty list must reach
  // the page as null, where encoding the vector itself would give [].
  r.Bind("App", "ValidateSourcePath", [this](std::string path) -> core::Result<core::Json> {
    auto list = ValidateSourcePath(path);
    if (!list) return core::Fail(list.error());
    return UnsafePathsToJSON(*list);
  });
  r.Bind("App", "ValidateSourcePathLight", this, &SourceFolderCommands::ValidateSourcePathLight);
  r.Bind("App", "QuickPathInfo", this, &SourceFolderCommands::QuickPathInfo);
  r.Bind("App", "ScanFolder", this, &SourceFolderCommands::ScanFolder);
  r.Bind("App", "ProposeUnsafeRenames", this, &SourceFolderCommands::ProposeUnsafeRenames);
  r.Bind("App", "ApplyUnsafeRenames", this, &SourceFolderCommands::ApplyUnsafeRenames);
  r.Bind("App", "BrowseForFolder", this, &SourceFolderCommands::BrowseForFolder);
}

}  // namespace orlank::fileops
