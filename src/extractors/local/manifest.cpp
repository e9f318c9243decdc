#include "extractors/local/manifest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/mutex.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "fileops/unsafe_paths.h"
#include "fsfilter/filter.h"

namespace orlank::extractors::local {
namespace {

// Counters and throttle state of one build or rescan, kept by the caller's
// thread (the workers' counts reach it through their results and the
// running totals below).
struct ScanState {
  const ScanCallbacks* cb = nullptr;
  std::string root;
  int64_t clientsStarted = 0;
  int64_t filesSeen = 0;
  int64_t totalClients = 0;
  fileops::ProgressGate gate;

  ScanState(const ScanCallbacks* c, std::string r, int64_t total)
      : cb(c), root(std::move(r)), totalClients(total), gate(c ? c->throttle : fileops::ProgressThrottle{}) {}

  bool WantsUnsafe() const { return cb != nullptr && static_cast<bool>(cb->onUnsafePath); }
  bool WantsLarge() const { return cb != nullptr && static_cast<bool>(cb->onLargeFile); }

  void maybeEmitProgress() {
    if (cb == nullptr || !cb->onProgress) return;
    if (gate.Due(clientsStarted + filesSeen)) cb->onProgress(root, clientsStarted, filesSeen, totalClients);
  }
};

// One client folder's walk: its list, and what the callbacks are to hear of
// it, in walk order.
struct ClientScan {
  schema::ClientFileListPtr files;
  std::vector<std::pair<std::string, std::string>> unsafe;      // (path, reason)
  std::vector<std::array<std::string, 3>> large;                 // (path, name, size)
  int64_t fileCount = 0;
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

// Walks one client folder. On a worker it touches nothing shared but `seen`,
// the running count of files the caller's progress reads; on the caller's
// own thread (`inlineState` set) it also reports progress file by file.
ClientScan enumerateFilesForClient(const ClientFolder& client, const std::string& root, bool wantUnsafe,
                                   bool wantLarge, std::atomic<int64_t>& seen, ScanState* inlineState) {
  const size_t rootRel = root == "/" ? 1 : root.size() + 1;
  const size_t clientRel = client.absPath.size() + 1;
  ClientScan out;
  auto files = std::make_shared<schema::ClientFileList>();

  (void)core::WalkDir(client.absPath, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr) return core::WalkAction::Continue;  // unreadable: passed over
    const bool isDir = e.type == core::FileType::Directory;
    if (fsfilter::ShouldExclude(e.name)) return isDir ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    if (wantUnsafe && e.path.size() > root.size()) {
      std::string reason = fileops::UnsafeNameReason(e.name);
      if (!reason.empty()) out.unsafe.emplace_back(e.path.substr(rootRel), std::move(reason));
    }
    if (!core::ValidUTF8(e.name)) return isDir ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    if (e.type != core::FileType::Regular) return core::WalkAction::Continue;
    int64_t size = 0;
    if (!e.RegularSize(size)) return core::WalkAction::Continue;  // gone or replaced since the listing
    files->Add(std::string_view(e.path).substr(clientRel), size, size == 0 || size > fileops::kMaxFileSize);
    if (size > fileops::kMaxFileSize && wantLarge) {
      out.large.push_back({e.path.substr(rootRel), e.name, fileops::FormatBytes(size)});
    }
    ++out.fileCount;
    seen.fetch_add(1, std::memory_order_relaxed);
    if (inlineState != nullptr) {
      ++inlineState->filesSeen;
      inlineState->maybeEmitProgress();
    }
    return core::WalkAction::Continue;
  });
  if (files->empty()) {
    out.files = schema::PlaceholderList();
  } else {
    files->shrink_to_fit();
    out.files = std::move(files);
  }
  return out;
}

// How many client folders are walked at once (ScanCallbacks::scanWorkers;
// by default one per core, at most four: a walk waits on the file system, and
// more than a few only crowd it).
size_t scanWorkers(const ScanCallbacks* cb, size_t clients) {
  const size_t wanted = cb != nullptr && cb->scanWorkers > 0
                            ? static_cast<size_t>(cb->scanWorkers)
                            : std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4);
  return std::min(wanted, clients);
}

// The hand-over between the walking workers and the caller's thread: the
// folder a worker takes next, the finished scans waiting for the caller, and
// how many folders the workers have taken. A worker may run at most `ahead`
// folders past the next one the caller takes, so finished lists wait in
// memory only briefly. Any thread may call it; it never calls out.
class WalkQueue {
 public:
  WalkQueue(size_t folders, size_t ahead) : done_(folders), ahead_(ahead) {}

  // A worker's next folder; nullopt once every folder is taken or Stop() was called.
  std::optional<size_t> Take() {
    core::MutexLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return stop_ || next_ >= done_.size() || next_ < handed_ + ahead_; });
    if (stop_ || next_ >= done_.size()) return std::nullopt;
    ++started_;
    return next_++;
  }

  void Finish(size_t i, ClientScan scan) {
    {
      core::MutexLock lk(mu_);
      done_[i] = std::move(scan);
    }
    cv_.notify_all();
  }

  // Folder i's scan, once its walk is done. While it waits, every tick,
  // progress hears (without the lock held) how many folders were taken.
  ClientScan Await(size_t i, std::chrono::milliseconds tick, const std::function<void(size_t)>& progress) {
    core::MutexLock lk(mu_);
    while (!done_[i]) {
      const size_t started = started_;
      lk.unlock();
      progress(started);
      lk.lock();
      if (!done_[i]) cv_.wait_for(lk, tick);
    }
    ClientScan scan = std::move(*done_[i]);
    done_[i].reset();
    ++handed_;
    lk.unlock();
    cv_.notify_all();
    return scan;
  }

  size_t Started() const {
    core::MutexLock lk(mu_);
    return started_;
  }

  // Workers waiting in Take() return; a walk under way still finishes.
  void Stop() {
    {
      core::MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::optional<ClientScan>> done_ GUARDED_BY(mu_);
  const size_t ahead_;
  size_t next_ GUARDED_BY(mu_) = 0;     // the next folder a worker takes
  size_t handed_ GUARDED_BY(mu_) = 0;   // folders the caller took over
  size_t started_ GUARDED_BY(mu_) = 0;  // folders the workers took
  bool stop_ GUARDED_BY(mu_) = false;
};

// Goes through the client folders in order on the caller's thread: one not
// to be walked (walk[i] false) is handed to `passOver`, a walked one's scan
// to `take`, after the callbacks heard what its walk met. The walks run on
// worker threads, several at once (WalkQueue); while the caller waits for the
// next one it reports progress from the running file count. With one worker
// the walks run on the caller's thread itself.
void scanClients(const std::vector<ClientFolder>& clients, const std::vector<bool>& walk, ScanState& s,
                 const std::function<void(const ClientFolder&)>& passOver,
                 const std::function<void(const ClientFolder&, ClientScan&&)>& take) {
  const bool wantUnsafe = s.WantsUnsafe();
  const bool wantLarge = s.WantsLarge();
  std::atomic<int64_t> seen{0};
  auto deliver = [&](const ClientFolder& c, ClientScan&& scan) {
    for (auto& [path, reason] : scan.unsafe) s.cb->onUnsafePath(path, reason);
    for (auto& [path, name, size] : scan.large) s.cb->onLargeFile(path, name, size);
    take(c, std::move(scan));
  };

  const size_t walks = static_cast<size_t>(std::count(walk.begin(), walk.end(), true));
  const size_t workers = scanWorkers(s.cb, walks);
  if (workers <= 1) {
    for (size_t i = 0; i < clients.size(); ++i) {
      ++s.clientsStarted;
      if (!walk[i]) {
        passOver(clients[i]);
        continue;
      }
      s.maybeEmitProgress();
      deliver(clients[i], enumerateFilesForClient(clients[i], s.root, wantUnsafe, wantLarge, seen, &s));
    }
    return;
  }

  const int64_t seenBefore = s.filesSeen;
  const int64_t startedBefore = s.clientsStarted;
  WalkQueue queue(clients.size(), 2 * workers);
  core::TaskGroup group;
  for (size_t w = 0; w < workers; ++w) {
    group.Go(
        [&] {
          while (auto i = queue.Take()) {
            queue.Finish(*i, walk[*i] ? enumerateFilesForClient(clients[*i], s.root, wantUnsafe, wantLarge, seen,
                                                                nullptr)
                                      : ClientScan{});
          }
        },
        "manifest-scan");
  }
  // The workers end before this frame's state goes, whatever the handlers do:
  // the queue stops handing out folders, then the group joins.
  struct StopAndJoin {
    WalkQueue& queue;
    core::TaskGroup& group;
    ~StopAndJoin() {
      queue.Stop();
      group.Wait();
    }
  } join{queue, group};

  const auto tick = s.cb != nullptr && s.cb->throttle.interval.count() > 0
                        ? std::chrono::duration_cast<std::chrono::milliseconds>(s.cb->throttle.interval)
                        : std::chrono::milliseconds(100);
  auto progress = [&](size_t started) {
    s.clientsStarted = startedBefore + static_cast<int64_t>(started);
    s.filesSeen = seenBefore + seen.load(std::memory_order_relaxed);
    s.maybeEmitProgress();
  };
  for (size_t i = 0; i < clients.size(); ++i) {
    ClientScan scan = queue.Await(i, tick, progress);
    if (!walk[i]) {
      passOver(clients[i]);
      continue;
    }
    progress(queue.Started());
    deliver(clients[i], std::move(scan));
  }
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
  std::vector<bool> walk;
  for (const auto& c : *clients) walk.push_back(core::ValidUTF8(c.name));
  scanClients(
      *clients, walk, s, [&](const ClientFolder& c) { (void)leftOut(c, m, callbacks); },
      [&](const ClientFolder& c, ClientScan&& scan) { m.clients[c.name] = std::move(scan.files); });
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
  // A kept client is not walked again (a name not valid UTF-8 is never kept).
  std::vector<bool> walk;
  for (const auto& c : *clients) walk.push_back(core::ValidUTF8(c.name) && !m.clients.contains(c.name));
  scanClients(
      *clients, walk, s, [&](const ClientFolder& c) { (void)leftOut(c, m, callbacks); },
      [&](const ClientFolder& c, ClientScan&& scan) { m.clients[c.name] = std::move(scan.files); });
  m.manifestVersion = existing->manifestVersion;
  m.tenantID = existing->tenantID;
  m.generatedAt = core::FormatRFC3339(core::WallNow());
  m.summary = UploadStats(m.clients);
  return m;
}

}  // namespace orlank::extractors::local
