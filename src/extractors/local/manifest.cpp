#include "extractors/local/manifest.h"

#include <set>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "fileops/unsafe_paths.h"
#include "fsfilter/filter.h"

namespace orlank::extractors::local {
namespace {

// Counters and throttle state of one build or rescan.
struct ScanState {
  const ScanCallbacks* cb = nullptr;
  std::string root;
  int64_t clientsStarted = 0;
  int64_t filesSeen = 0;
  int64_t bytesSeen = 0;
  int64_t totalClients = 0;
  fileops::ProgressGate gate;

  ScanState(const ScanCallbacks* c, std::string r, int64_t total)
      : cb(c), root(std::move(r)), totalClients(total), gate(c ? c->throttle : fileops::ProgressThrottle{}) {}

  void maybeEmitProgress() {
    if (cb == nullptr || !cb->onProgress) return;
    if (gate.Due(clientsStarted + filesSeen)) cb->onProgress(root, clientsStarted, filesSeen, totalClients);
  }
};

core::Status discoverAtDepth(const std::string& folder, int depth, const std::string& prefix,
                             std::vector<ClientFolder>& out) {
  auto list = core::ReadDir(folder);
  if (!list) return core::Fail(core::Wrap(fmt::format("failed to read directory {}", folder), list.error()));
  for (const auto& e : *list) {
    if (fsfilter::ShouldExclude(e.name) || e.type != core::FileType::Directory) continue;
    std::string qualified = prefix.empty() ? e.name : prefix + "/" + e.name;
    std::string abs = core::JoinPath(folder, e.name);
    if (depth > 0) {
      if (auto st = discoverAtDepth(abs, depth - 1, qualified, out); !st) return st;
    } else {
      out.push_back(ClientFolder{std::move(qualified), std::move(abs)});
    }
  }
  return core::Ok();
}

schema::ClientFileListPtr enumerateFilesForClient(const ClientFolder& client, ScanState& s) {
  const bool wantUnsafe = s.cb != nullptr && static_cast<bool>(s.cb->onUnsafePath);
  const bool wantLarge = s.cb != nullptr && static_cast<bool>(s.cb->onLargeFile);
  const size_t rootRel = s.root == "/" ? 1 : s.root.size() + 1;
  const size_t clientRel = client.absPath.size() + 1;
  auto files = std::make_shared<schema::ClientFileList>();

  (void)core::WalkDir(client.absPath, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr) return core::WalkAction::Continue;  // unreadable: passed over
    const bool isDir = e.type == core::FileType::Directory;
    if (fsfilter::ShouldExclude(e.name)) return isDir ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    if (wantUnsafe && e.path.size() > s.root.size()) {
      std::string reason = fileops::UnsafeNameReason(e.name);
      if (!reason.empty()) s.cb->onUnsafePath(e.path.substr(rootRel), reason);
    }
    if (!core::ValidUTF8(e.name)) return isDir ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    if (e.type != core::FileType::Regular) return core::WalkAction::Continue;
    int64_t size = 0;
    if (!e.RegularSize(size)) return core::WalkAction::Continue;  // gone or replaced since the listing
    files->Add(std::string_view(e.path).substr(clientRel), size, size == 0 || size > fileops::kMaxFileSize);
    if (size > fileops::kMaxFileSize && wantLarge) {
      s.cb->onLargeFile(e.path.substr(rootRel), e.name, fileops::FormatBytes(size));
    }
    ++s.filesSeen;
    s.bytesSeen += size;
    s.maybeEmitProgress();
    return core::WalkAction::Continue;
  });
  if (files->empty()) return schema::PlaceholderList();
  files->shrink_to_fit();
  return files;
}

// A client folder whose name the document cannot carry goes to m.leftOut;
// the scan reports its name as unsafe, as it does for names inside clients.
bool leftOut(const ClientFolder& c, schema::Manifest& m, const ScanCallbacks* cb) {
  if (core::ValidUTF8(c.name)) return false;
  m.leftOut.push_back(schema::LeftOutFolder{core::EscapeInvalidUTF8(c.name), kReasonClientNotUTF8});
  if (cb != nullptr && cb->onUnsafePath) cb->onUnsafePath(c.name, fileops::kReasonControlChars);
  return true;
}

core::Result<std::string> resolveSource(const std::string& sourcePath) {
  if (sourcePath.empty()) return core::Fail("source path is required");
  auto abs = core::AbsPath(sourcePath);
  if (!abs) return core::Fail(core::Wrap("failed to resolve source path", abs.error()));
  return *abs;
}

}  // namespace

core::Result<std::vector<ClientFolder>> DiscoverClientFolders(const std::string& root, int depth) {
  std::vector<ClientFolder> out;
  if (auto st = discoverAtDepth(root, depth < 0 ? 0 : depth, "", out); !st) return core::Fail(st.error());
  return out;
}

schema::Summary UploadStats(const std::map<std::string, schema::ClientFileListPtr>& clients) {
  schema::Summary sum;
  sum.totalClients = static_cast<int64_t>(clients.size());
  for (const auto& [name, files] : clients) {
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.skipped) continue;
      ++sum.totalFiles;
      sum.totalSizeBytes += f.sizeBytes;
    }
  }
  return sum;
}

core::Result<schema::Manifest> GenerateManifestWithCallbacks(const std::string& sourcePath,
                                                             const std::string& tenantID, int depth,
                                                             const ScanCallbacks* callbacks) {
  auto root = resolveSource(sourcePath);
  if (!root) return core::Fail(root.error());
  auto clients = DiscoverClientFolders(*root, depth);
  if (!clients) return core::Fail(clients.error());

  ScanState s(callbacks, *root, static_cast<int64_t>(clients->size()));
  schema::Manifest m;
  for (const auto& c : *clients) {
    ++s.clientsStarted;
    if (leftOut(c, m, callbacks)) continue;
    s.maybeEmitProgress();
    m.clients[c.name] = enumerateFilesForClient(c, s);
  }
  m.summary = UploadStats(m.clients);
  m.manifestVersion = schema::kManifestVersion;
  m.generatedAt = core::FormatRFC3339(core::WallNow());
  m.tenantID = tenantID;
  return m;
}

core::Result<schema::Manifest> GenerateManifest(const std::string& sourcePath, const std::string& tenantID,
                                                int depth) {
  return GenerateManifestWithCallbacks(sourcePath, tenantID, depth, nullptr);
}

core::Result<schema::Manifest> RescanClientFolders(const schema::Manifest* existing, const std::string& sourcePath,
                                                   const std::vector<std::string>& folderNames, int depth,
                                                   const ScanCallbacks* callbacks) {
  if (existing == nullptr) return core::Fail("existing manifest is required for targeted rescan");
  auto root = resolveSource(sourcePath);
  if (!root) return core::Fail(root.error());

  schema::Manifest m;
  m.clients = existing->clients;  // shares the kept lists
  for (const auto& name : folderNames) m.clients.erase(name);

  auto clients = DiscoverClientFolders(*root, depth);
  if (!clients) return core::Fail(clients.error());
  ScanState s(callbacks, *root, static_cast<int64_t>(clients->size()));
  for (const auto& c : *clients) {
    ++s.clientsStarted;
    if (leftOut(c, m, callbacks)) continue;
    if (m.clients.contains(c.name)) continue;
    s.maybeEmitProgress();
    m.clients[c.name] = enumerateFilesForClient(c, s);
  }
  m.manifestVersion = existing->manifestVersion;
  m.tenantID = existing->tenantID;
  m.generatedAt = core::FormatRFC3339(core::WallNow());
  m.summary = UploadStats(m.clients);
  return m;
}

}  // namespace orlank::extractors::local
