/*
 * Counts what a source folder holds while reporting how far it has got, and supplies the byte
 * text, JSON forms and folder picker that go with it. ScanFolderWithProgress cleans the given
 * root, lets WalkRootOf swap a linked root for its target, and then fills one FolderStats from the
 * callback of a single walk. A ProgressGate local to the scan decides which counted entries lead
 * to a report, so separate scans share no state.
 */
#include "fileops/fileops.h"

#include <stdlib.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/links.h"
#include "core/path.h"

namespace orlank::fileops {

// The clock starts here, so the first report waits for a full interval or `every` entries.
ProgressGate::ProgressGate(ProgressThrottle t) : t_(t), last_(core::Clock::now()) {}

bool ProgressGate::Due(int64_t count) {
  auto now = core::Clock::now();
  // With the defaults, count 150 after 100 ms is held back and count 200 is due. A refusal leaves
  // time and count untouched, so both differences keep growing until one reaches its limit.
  if (count - lastCount_ < t_.every && now - last_ < t_.interval) return false;
  last_ = now;
  lastCount_ = count;
  return true;
}

std::string FormatBytes(int64_t size) {
  if (size == 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(size);
  size_t unit = 0;
  // 1536 is divided once and gives "1.50 KB". The unit bound stops at TB, so 1024^5 bytes read
  // "1024.00 TB".
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

core::Json ToJSON(const LargeFileInfo& f) {
  core::Json j = core::Json::object();
  j["path"] = f.path;
  j["filename"] = f.filename;
  j["size"] = f.size;
  return j;
}

core::Json ToJSON(const FolderStats& s) {
  core::Json j = core::Json::object();
  j["folderCount"] = s.folderCount;
  j["fileCount"] = s.fileCount;
  j["totalSize"] = s.totalSize;
  if (s.largeFiles) {
    core::Json a = core::Json::array();
    for (const auto& f : *s.largeFiles) a.push_back(ToJSON(f));
    j["largeFiles"] = std::move(a);
  } else {
    j["largeFiles"] = nullptr;
  }
  return j;
}

std::string WalkRootOf(const std::string& root) {
  auto info = core::Lstat(root);
  if (!info || info->type != core::FileType::Symlink) return root;
  auto real = core::EvalSymlinks(root);
  if (!real) return root;
  std::string out = *real;
  auto target = core::Lstat(out);
  // A link to a plain file, like a dangling one, leaves root as given.
  return target && target->IsDir() ? out : root;
}

core::Result<FolderStats> ScanFolderWithProgress(const std::string& rootIn, const ProgressFunc& onProgress,
                                                 ProgressThrottle throttle) {
  if (rootIn.empty()) return core::Fail("folder path is required");
  const std::string root = core::CleanPath(rootIn);
  // Entries are reported relative to the walked folder; the callback and the
  // hidden-root rule see the root as given.
  const std::string walkRoot = WalkRootOf(root);
  // For "/data" this is 6, so "/data/A/x" is reported as "A/x"; "/" already ends in its slash.
  const size_t relStart = walkRoot == "/" ? 1 : walkRoot.size() + 1;
  if (auto base = core::BaseName(root); !base.empty() && base.front() == '.') return FolderStats{0, 0, 0, std::vector<LargeFileInfo>{}};
  FolderStats stats;
  stats.largeFiles.emplace();
  ProgressGate gate(throttle);
  auto maybeEmitProgress = [&] {
    if (!onProgress) return;
    if (gate.Due(stats.folderCount + stats.fileCount)) onProgress(root, stats.folderCount, stats.fileCount, 0);
  };

  auto st = core::WalkDir(walkRoot, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr) return core::WalkAction::Continue;  // unreadable: passed over
    const bool isRoot = e.path.size() <= walkRoot.size();
    if (!isRoot && !e.name.empty() && e.name.front() == '.') {
      return e.type == core::FileType::Directory ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    }
    if (e.type == core::FileType::Directory) {
      // No further slash means a direct subfolder: "/data/A" counts, "/data/A/B" does not.
      if (!isRoot && e.path.find('/', relStart) == std::string::npos) ++stats.folderCount;
      maybeEmitProgress();
      return core::WalkAction::Continue;
    }
    auto info = e.Info();
    if (!info) return core::WalkAction::Continue;  // gone since the listing
    ++stats.fileCount;
    stats.totalSize += info->size;
    // A file over the limit stays in fileCount and totalSize as well.
    if (info->size > kMaxFileSize) {
      std::string rel = isRoot ? "." : e.path.substr(relStart);
      stats.largeFiles->push_back(LargeFileInfo{std::move(rel), e.name, FormatBytes(info->size)});
    }
    maybeEmitProgress();
    return core::WalkAction::Continue;
  });
  if (!st) return core::Fail(core::Wrap("failed to scan folder", st.error()));
  return stats;
}

core::Result<std::string> OpenFolderDialog(const bridge::AppContext& app) {
  if (!app) return core::Fail("application context not initialized");
  bridge::DialogOptions opts;
  opts.title = kFolderDialogTitle;
  // Hidden files stay hidden; a new folder may be made to migrate from.
  opts.canCreateDirectories = true;
  return app.runtime->OpenDirectoryDialog(opts);
}

}  // namespace orlank::fileops

namespace orlank::fileops {
void to_json(core::Json& j, const LargeFileInfo& f) { j = ToJSON(f); }
void to_json(core::Json& j, const FolderStats& s) { j = ToJSON(s); }
}  // namespace orlank::fileops
