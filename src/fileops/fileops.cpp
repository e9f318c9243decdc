#include "fileops/fileops.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/path.h"

namespace orlank::fileops {

ProgressGate::ProgressGate(ProgressThrottle t) : t_(t), last_(core::Clock::now()) {}

bool ProgressGate::Due(int64_t count) {
  auto now = core::Clock::now();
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
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

core::Json ToJSON(const LargeFileInfo& f) {
  core::Json j = core::Json::object();
  j["path"] = f.Path;
  j["filename"] = f.Filename;
  j["size"] = f.Size;
  return j;
}

core::Json ToJSON(const FolderStats& s) {
  core::Json j = core::Json::object();
  j["folderCount"] = s.FolderCount;
  j["fileCount"] = s.FileCount;
  j["totalSize"] = s.TotalSize;
  if (s.LargeFiles) {
    core::Json a = core::Json::array();
    for (const auto& f : *s.LargeFiles) a.push_back(ToJSON(f));
    j["largeFiles"] = std::move(a);
  } else {
    j["largeFiles"] = nullptr;
  }
  return j;
}

core::Result<FolderStats> ScanFolderWithProgress(const std::string& rootIn, const ProgressFunc& onProgress,
                                                 ProgressThrottle throttle) {
  if (rootIn.empty()) return core::Fail("folder path is required");
  const std::string root = core::CleanPath(rootIn);
  const size_t relStart = root == "/" ? 1 : root.size() + 1;
  FolderStats stats;
  stats.LargeFiles.emplace();
  ProgressGate gate(throttle);
  auto maybeEmitProgress = [&] {
    if (!onProgress) return;
    if (gate.Due(stats.FolderCount + stats.FileCount)) onProgress(root, stats.FolderCount, stats.FileCount, 0);
  };

  auto st = core::WalkDir(root, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr) return core::WalkAction::Continue;  // unreadable: passed over
    if (!e.name.empty() && e.name.front() == '.') {
      return e.type == core::FileType::Directory ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    }
    if (e.type == core::FileType::Directory) {
      bool isRoot = e.path.size() <= root.size();
      if (!isRoot && e.path.find('/', relStart) == std::string::npos) ++stats.FolderCount;
      maybeEmitProgress();
      return core::WalkAction::Continue;
    }
    auto info = e.Info();
    if (!info) return core::WalkAction::Continue;  // gone since the listing
    ++stats.FileCount;
    stats.TotalSize += info->size;
    if (info->size > kMaxFileSize) {
      std::string rel = e.path.size() > root.size() ? e.path.substr(relStart) : ".";
      stats.LargeFiles->push_back(LargeFileInfo{std::move(rel), e.name, FormatBytes(info->size)});
    }
    maybeEmitProgress();
    return core::WalkAction::Continue;
  });
  if (!st) return core::Fail(core::Wrap("failed to scan folder", st.error()));
  return stats;
}

core::Result<std::string> OpenFolderDialog(const shell::AppContext& app) {
  if (!app) return core::Fail("application context not initialized");
  shell::DialogOptions opts;
  opts.title = kFolderDialogTitle;
  // Hidden files stay hidden and a new folder may be made: the shell's
  // pickers (GTK, zenity) behave so by default.
  return app.runtime->OpenDirectoryDialog(opts);
}

}  // namespace orlank::fileops
