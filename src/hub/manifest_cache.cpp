/*
 * Keeps one prepared manifest in a slot and runs the page's operations around it. A scan builds
 * callbacks that emit events and gather oversized files, generates or rescans a manifest, stores
 * it as shared read-only data and returns its statistics. Later readers take an entry from the
 * slot, which holds either the manifest in memory or a spilled copy in a temporary file, never
 * both. Slow work such as file reads, writes and scans happens outside the lock, so code that
 * replaces the slot after such work must check again or accept that the last store wins.
 */
#include "hub/manifest_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "core/mutex.h"
#include "core/path.h"
#include "core/sysio.h"
#include "schema/manifest_json.h"

namespace orlank::hub {

// A manifest whose client lists wait in an unnamed temporary file: the
// document's other fields stay here, each client is written as its name, its
// file count and its encoded list. Read-only once made; any thread may load.
class ManifestCache::SpilledManifest {
 public:
  // Null when no unnamed temporary file can be made or written (the manifest
  // then stays in memory). The same kind of file as a part's spilled list.
  static std::shared_ptr<const SpilledManifest> Make(const schema::Manifest& m) {
    int fd = core::sys::OpenUnnamedTemp(core::TempDir());
    if (fd < 0) return nullptr;
    // From here the object owns the descriptor, so each early return of null below also closes the
    // file.
    auto s = std::make_shared<SpilledManifest>(fd);
    s->head_.manifestVersion = m.manifestVersion;
    s->head_.generatedAt = m.generatedAt;
    s->head_.tenantID = m.tenantID;
    s->head_.summary = m.summary;
    s->head_.leftOut = m.leftOut;
    std::string record;
    for (const auto& [name, files] : m.clients) {
      // A client with a null list is written with count 0 and no data, and Load gives it back as
      // an empty list object rather than a null pointer.
      const std::string_view data = files ? files->Encoded() : std::string_view();
      record.clear();
      // A record is name length, name, file count, data length, data, each number taking 8 bytes.
      // A client "acme" with 120 encoded bytes takes 8 + 4 + 8 + 8 + 120 = 148 bytes. Load must
      // read in exactly this order.
      putNumber(record, name.size());
      record += name;
      putNumber(record, files ? files->size() : 0);
      putNumber(record, data.size());
      if (!s->write(record) || !s->write(data)) return nullptr;
    }
    s->clients_ = m.clients.size();
    return s;
  }

  explicit SpilledManifest(int fd) : fd_(fd) {}
  // The file has no name, so closing the descriptor also gives back its disk space. Readers hold a
  // shared pointer to this object, which keeps the descriptor open until the last of them is done.
  ~SpilledManifest() { core::sys::Close(fd_); }
  SpilledManifest(const SpilledManifest&) = delete;
  SpilledManifest& operator=(const SpilledManifest&) = delete;

  // The manifest read back; null when the file cannot be read. Reads are
  // positional, so readers need no lock.
  schema::ManifestPtr Load() const {
    // Starts from a copy of the head, whose client map is empty, and fills in the clients record
    // by record. The offset is local, so concurrent loads do not disturb each other.
    auto m = std::make_shared<schema::Manifest>(head_);
    uint64_t at = 0;
    for (size_t i = 0; i < clients_; ++i) {
      uint64_t nameLen = 0, count = 0, dataLen = 0;
      std::string name, data;
      if (!getNumber(at, nameLen) || !read(at, name, nameLen) || !getNumber(at, count) || !getNumber(at, dataLen) ||
          !read(at, data, dataLen)) {
        return nullptr;
      }
      m->clients.emplace(std::move(name), std::make_shared<const schema::ClientFileList>(
                                              schema::ClientFileList::FromEncoded(std::move(data), count)));
    }
    return m;
  }

 private:
  // Raw bytes in the machine's own order are enough, because the file is read back only through
  // this object.
  static void putNumber(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  bool write(std::string_view b) {
    if (!core::sys::PwriteAll(fd_, b.data(), b.size(), static_cast<int64_t>(size_))) return false;
    // The size is also the offset of the next write, so it moves only after a write has succeeded.
    size_ += b.size();
    return true;
  }
  bool read(uint64_t& at, std::string& out, uint64_t n) const {
    // Compares with the bytes left instead of adding at and n, which could overflow, and does so
    // before the resize, so a bad length cannot cause a huge allocation. With 148 bytes written
    // and at = 28, n = 120 passes and 121 is refused.
    if (n > size_ - std::min(at, size_)) return false;
    out.resize(n);
    if (!core::sys::PreadAll(fd_, out.data(), n, static_cast<int64_t>(at))) return false;
    at += n;
    return true;
  }
  bool getNumber(uint64_t& at, uint64_t& v) const {
    std::string b;
    if (!read(at, b, sizeof v)) return false;
    std::memcpy(&v, b.data(), sizeof v);
    return true;
  }

  int fd_;
  uint64_t size_ = 0;      // bytes written
  schema::Manifest head_;  // everything but the clients
  // The number of records; the file has no end marker, so Load relies on this count to know where
  // to stop.
  size_t clients_ = 0;
};

// Passing a null manifest empties the slot.
void ManifestCache::Store(std::string sourcePath, std::string tenantID, schema::ManifestPtr manifest) {
  std::shared_ptr<const SpilledManifest> dropped;  // closed outside the lock
  core::MutexLock lock(mu_);
  sourcePath_ = std::move(sourcePath);
  tenantID_ = std::move(tenantID);
  manifest_ = std::move(manifest);
  // The old spilled copy has to go as well: Load prefers it over the manifest in memory and would
  // otherwise return the previous content under the new path.
  dropped = std::move(spilled_);
}

ManifestCache::Entry ManifestCache::Load() const {
  std::shared_ptr<const SpilledManifest> spilled;
  Entry e;
  {
    core::MutexLock lock(mu_);
    if (!manifest_ && !spilled_) return Entry{nullptr, sourcePath_, tenantID_, false};
    e = Entry{manifest_, sourcePath_, tenantID_, true};
    // This copy of the pointer keeps the file open if a Store replaces the slot while it is being
    // read below.
    spilled = spilled_;
  }
  if (spilled) {
    e.manifest = spilled->Load();
    // A file that cannot be read back counts as no cached manifest, so found always implies a
    // non-null pointer.
    e.found = e.manifest != nullptr;
  }
  return e;
}

// Checks only which pointer is set and does not read a spilled file, so true is no promise that
// Load will succeed.
bool ManifestCache::Has() const {
  core::MutexLock lock(mu_);
  return manifest_ || spilled_;
}

void ManifestCache::Spill(const schema::ManifestPtr& m) {
  if (!m) return;
  {
    core::MutexLock lock(mu_);
    // Avoids writing a file for a manifest already replaced. A second call for the same manifest
    // also ends here, since the first left manifest_ null.
    if (manifest_ != m) return;
  }
  auto spilled = SpilledManifest::Make(*m);  // the long part, outside the lock
  if (!spilled) return;
  schema::ManifestPtr dropped;  // freed outside the lock
  core::MutexLock lock(mu_);
  // Comparing pointers is reliable because the caller still holds m, so no newer manifest can have
  // the same address.
  if (manifest_ != m) return;  // replaced meanwhile
  dropped = std::move(manifest_);
  spilled_ = std::move(spilled);
}

std::optional<schema::ManifestPtr> ManifestCache::GetPreparedManifest(const std::string& sourcePath,
                                                                      const std::string& tenantID) const {
  auto e = Load();
  if (!e.found) return std::nullopt;
  if (!sourcePath.empty() && sourcePath != e.sourcePath) return std::nullopt;
  if (!tenantID.empty() && tenantID != e.tenantID) return std::nullopt;
  return e.manifest;
}

ManifestPreparer::ManifestPreparer(Options opts) : opts_(std::move(opts)) {}

int ManifestPreparer::depth() const { return opts_.intermediaryDepth ? opts_.intermediaryDepth() : 0; }

// The callbacks refer to large and to opts_.emit without owning them, so they must not be used
// after the caller's vector or this object is gone.
extractors::local::ScanCallbacks ManifestPreparer::buildCallbacks(const core::ContextPtr& ctx, const std::string& sourcePath,
                                                      std::vector<fileops::LargeFileInfo>& large) const {
  core::ContextPtr appCtx = ctx;
  if (opts_.windowContext) {
    if (auto w = opts_.windowContext(); w.ctx) appCtx = w.ctx;
  }
  const shellutil::Emitter& emit = opts_.emit;
  extractors::local::ScanCallbacks cb;
  cb.throttle = opts_.throttle;
  // Keys in ascending order: the page receives them as a Go map encodes them.
  cb.onProgress = [appCtx, &emit, sourcePath](const std::string& root, int64_t clients, int64_t files,
                                              int64_t total) {
    if (!appCtx) return;
    core::Json m = core::Json::object();
    m["fileCount"] = files;
    m["folderCount"] = clients;
    m["path"] = root;
    m["sourcePath"] = sourcePath;
    m["totalFolders"] = total;
    shellutil::SafeEmitWith(appCtx, emit, kEventScanProgress, {std::move(m)});
  };
  cb.onUnsafePath = [appCtx, &emit, sourcePath](const std::string& path, const std::string& reason) {
    if (!appCtx) return;
    core::Json m = core::Json::object();
    m["path"] = path;
    m["reason"] = reason;
    m["sourcePath"] = sourcePath;
    shellutil::SafeEmitWith(appCtx, emit, kEventScanUnsafePath, {std::move(m)});
  };
  cb.onLargeFile = [appCtx, &emit, sourcePath, &large](const std::string& path, const std::string& name,
                                                       const std::string& size) {
    // Recorded before the context check, so the statistics list large files even when no event can
    // be emitted.
    large.push_back(fileops::LargeFileInfo{path, name, size});
    if (!appCtx) return;
    core::Json m = core::Json::object();
    m["filename"] = name;
    m["path"] = path;
    m["size"] = size;
    m["sourcePath"] = sourcePath;
    shellutil::SafeEmitWith(appCtx, emit, kEventScanLargeFile, {std::move(m)});
  };
  return cb;
}

fileops::FolderStats ManifestPreparer::statsOf(const schema::Manifest& m, std::vector<fileops::LargeFileInfo> large) {
  fileops::FolderStats s;
  s.folderCount = m.summary.totalClients;
  s.fileCount = m.UploadFileCount();
  s.totalSize = m.UploadSizeBytes();
  if (!large.empty()) s.largeFiles = std::move(large);  // none: null for the page
  return s;
}

core::Result<fileops::FolderStats> ManifestPreparer::PrepareManifest(const core::ContextPtr& ctx,
                                                                     const std::string& sourcePath) {
  if (sourcePath.empty()) return core::Fail("source path is required");
  if (!opts_.activeTenantID) return core::Fail("no active tenant id");
  auto tenant = opts_.activeTenantID(ctx);
  if (!tenant) return core::Fail(tenant.error());
  if (tenant->empty()) return core::Fail("no active tenant id");

  // Emptied only after the checks above, so a refused call leaves the earlier manifest in place,
  // while during a scan, or after a failed one, nobody can pick up an outdated one.
  cache_.Store("", "", nullptr);
  std::vector<fileops::LargeFileInfo> large;
  auto cb = buildCallbacks(ctx, sourcePath, large);
  auto m = opts_.generate(sourcePath, *tenant, depth(), &cb);
  if (!m) return core::Fail(m.error());
  auto shared = std::make_shared<const schema::Manifest>(std::move(*m));
  cache_.Store(sourcePath, *tenant, shared);
  return statsOf(*shared, std::move(large));
}

core::Result<fileops::FolderStats> ManifestPreparer::RescanManifestFolders(
    const core::ContextPtr& ctx, const std::string& sourcePath, const std::vector<std::string>& folderNames) {
  if (sourcePath.empty()) return core::Fail("source path is required");
  if (folderNames.empty()) return core::Fail("at least one folder name is required");
  // The entry holds its own reference, so the manifest being rescanned stays valid even if the
  // cache is cleared or replaced meanwhile.
  auto cached = cache_.Load();
  // The fallback scans the whole source and does not use folderNames.
  if (!cached.found || cached.sourcePath != sourcePath) return PrepareManifest(ctx, sourcePath);

  std::vector<fileops::LargeFileInfo> large;
  auto cb = buildCallbacks(ctx, sourcePath, large);
  auto m = opts_.rescan(cached.manifest.get(), sourcePath, folderNames, depth(), &cb);
  if (!m) return core::Fail(m.error());
  auto shared = std::make_shared<const schema::Manifest>(std::move(*m));
  // Keeps the tenant the manifest was prepared for; the active tenant is not looked up again.
  cache_.Store(sourcePath, cached.tenantID, shared);
  return statsOf(*shared, std::move(large));
}

core::Result<fileops::FolderStats> ManifestPreparer::GetCachedManifestStats(const std::string& sourcePath) const {
  auto cached = cache_.Load();
  if (!cached.found || cached.sourcePath != sourcePath) return core::Fail("no cached manifest for this path");
  std::vector<fileops::LargeFileInfo> large;
  // No scan callbacks run here, so the large files are found by walking every client's list, which
  // covers the whole manifest even after a targeted rescan.
  for (const auto& [client, files] : cached.manifest->clients) {
    if (!files) continue;
    for (const auto& f : *files) {
      // A file of exactly kMaxFileSize is not listed; one byte more and it is. For client "acme"
      // and path "docs/a.pdf" the entry gets the path "acme/docs/a.pdf" and the name "a.pdf".
      if (f.sizeBytes <= fileops::kMaxFileSize) continue;
      large.push_back(fileops::LargeFileInfo{client + "/" + f.path, core::BaseName(f.path),
                                             fileops::FormatBytes(f.sizeBytes)});
    }
  }
  return statsOf(*cached.manifest, std::move(large));
}

bool ManifestPreparer::HasCachedManifest() const { return cache_.Has(); }

void ManifestPreparer::ClearManifestCache() { cache_.Store("", "", nullptr); }

std::optional<schema::ManifestPtr> ManifestPreparer::GetPreparedManifest(const std::string& sourcePath,
                                                                         const std::string& tenantID) const {
  return cache_.GetPreparedManifest(sourcePath, tenantID);
}

core::Result<std::string> ManifestPreparer::SaveManifestJSON() {
  // Taken before the dialog opens, so what is saved is the manifest cached at the time of the
  // call, even if another scan finishes while the user chooses a file.
  auto cached = cache_.Load();
  if (!cached.found) return core::Fail("no manifest in cache");
  bridge::AppContext app = opts_.windowContext ? opts_.windowContext() : bridge::AppContext{};
  if (!app) return core::Fail("application context not available");

  bridge::DialogOptions opts;
  opts.title = "Save Manifest JSON";
  opts.defaultFilename = "manifest.json";
  opts.filters = {bridge::FileFilter{"JSON Files", "*.json"}};
  auto path = app.runtime->SaveFileDialog(opts);
  if (!path) return core::Fail(core::Wrap("save dialog", path.error()));
  if (path->empty()) return std::string();

  // Streamed to the file: a large manifest is never held twice in memory.
  int fd = core::sys::Open(*path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::Wrap("write file", core::PathError("open", *path, errno)));
  auto st = schema::WriteManifestJSON(*cached.manifest, schema::JSONStyle::Indent,
                                      [&](std::string_view block) -> core::Status {
                                        while (!block.empty()) {
                                          // One call may take only part of the block: if 1000 of
                                          // 4096 bytes are written, the loop goes on with the
                                          // remaining 3096. An interrupted call wrote nothing and
                                          // is repeated.
                                          ssize_t n = core::sys::Write(fd, block.data(), block.size());
                                          if (n < 0) {
                                            if (errno == EINTR) continue;
                                            return core::Fail(core::PathError("write", *path, errno));
                                          }
                                          block.remove_prefix(static_cast<size_t>(n));
                                        }
                                        return core::Ok();
                                      });
  // Closes before looking at st, so the descriptor is released on failure too. The close result
  // matters because some file systems report a failed write only then; an earlier write error
  // takes precedence over it.
  int closeErr = core::sys::Close(fd) != 0 ? errno : 0;
  if (!st) return core::Fail(core::Wrap("write file", st.error()));
  if (closeErr != 0) return core::Fail(core::Wrap("write file", core::PathError("close", *path, closeErr)));
  return *path;
}

}  // namespace orlank::hub
