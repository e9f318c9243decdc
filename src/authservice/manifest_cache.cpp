/*
 * Scans a source folder into a manifest, keeps the latest one and serves statistics, lookups and a
 * JSON export from it. ManifestPreparer calls the generate or rescan function of its options with
 * callbacks that send events and collect large files, then stores the result in the cache. The
 * cache holds a manifest in memory or, after Spill, in a temporary file that Load reads back, not
 * both. Manifests are shared through pointers to const, so a reader may go on using one after
 * Store has replaced it.
 */
#include "authservice/manifest_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/sysio.h"
#include "schema/manifest_json.h"

namespace orlank::authservice {

// A manifest whose client lists wait in an unnamed temporary file: the
// document's other fields stay here, each client is written as its name, its
// file count and its encoded list. Read-only once made; any thread may load.
class manifestCache::spilledManifest {
 public:
  // Each client becomes one record: name length, name, file count, list length, list. With 8-byte
  // numbers, a 2-byte name and a 40-byte list take 8 + 2 + 8 + 8 + 40 = 66 bytes. Null means the
  // file could not be made or written, and Spill then leaves the manifest in memory.
  static std::shared_ptr<const spilledManifest> Make(const schema::Manifest& m) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return nullptr;
    // From here s owns f, so the early returns below close it, and a tmpfile disappears on
    // closing.
    auto s = std::make_shared<spilledManifest>(f);
    s->head_.ManifestVersion = m.ManifestVersion;
    s->head_.GeneratedAt = m.GeneratedAt;
    s->head_.TenantID = m.TenantID;
    s->head_.Summary = m.Summary;
    s->head_.LeftOut = m.LeftOut;
    for (const auto& [name, files] : m.Clients) {
      // A null list is written as count 0 with no bytes; Load turns that into a list object, not
      // back into null.
      const std::string_view data = files ? files->Encoded() : std::string_view();
      if (!s->putNumber(name.size()) || !s->put(name) || !s->putNumber(files ? files->size() : 0) ||
          !s->putNumber(data.size()) || !s->put(data)) {
        return nullptr;
      }
    }
    s->clients_ = m.Clients.size();
    // Brings buffered write errors, such as a full disk, to light before the manifest in memory is
    // given up.
    if (std::fflush(f) != 0) return nullptr;
    return s;
  }

  explicit spilledManifest(std::FILE* f) : f_(f) {}
  ~spilledManifest() { std::fclose(f_); }
  spilledManifest(const spilledManifest&) = delete;
  spilledManifest& operator=(const spilledManifest&) = delete;

  // The manifest read back; null when the file cannot be read.
  schema::ManifestPtr Load() const {
    // Loads share one file position, so a second reader in between would break the record order.
    std::lock_guard lock(mu_);
    auto m = std::make_shared<schema::Manifest>(head_);
    if (std::fseek(f_, 0, SEEK_SET) != 0) return nullptr;
    for (size_t i = 0; i < clients_; ++i) {
      uint64_t nameLen = 0, count = 0, dataLen = 0;
      std::string name, data;
      if (!getNumber(nameLen) || !get(name, nameLen) || !getNumber(count) || !getNumber(dataLen) ||
          !get(data, dataLen)) {
        return nullptr;
      }
      m->Clients.emplace(std::move(name), std::make_shared<const schema::ClientFileList>(
                                              schema::ClientFileList::FromEncoded(std::move(data), count)));
    }
    return m;
  }

 private:
  // An empty view is skipped, since its data() may be null.
  bool put(std::string_view b) { return b.empty() || std::fwrite(b.data(), 1, b.size(), f_) == b.size(); }
  // Native byte order is enough: the object that wrote the file is the one that reads it.
  bool putNumber(uint64_t v) { return std::fwrite(&v, sizeof v, 1, f_) == 1; }
  bool get(std::string& out, uint64_t n) const {
    out.resize(n);
    return n == 0 || std::fread(out.data(), 1, n, f_) == n;
  }
  bool getNumber(uint64_t& v) const { return std::fread(&v, sizeof v, 1, f_) == 1; }

  std::FILE* f_;
  mutable std::mutex mu_;  // one reader of f_ at a time
  schema::Manifest head_;  // everything but the clients
  size_t clients_ = 0;
};

// A null manifest empties the cache. The spilled file is dropped along with the old manifest, so
// it cannot answer for the new path and tenant.
void manifestCache::Store(std::string sourcePath, std::string tenantID, schema::ManifestPtr manifest) {
  std::shared_ptr<const spilledManifest> dropped;  // closed outside the lock
  std::lock_guard lock(mu_);
  sourcePath_ = std::move(sourcePath);
  tenantID_ = std::move(tenantID);
  manifest_ = std::move(manifest);
  dropped = std::move(spilled_);
}

// Copies the pointers under the lock and reads the file after releasing it; the copied pointer
// keeps the file open if Store replaces it meanwhile. An unreadable file gives found == false.
// What is read back does not go into the cache, so each Load of a spilled manifest reads the file
// again.
manifestCache::Entry manifestCache::Load() const {
  std::shared_ptr<const spilledManifest> spilled;
  Entry e;
  {
    std::lock_guard lock(mu_);
    if (!manifest_ && !spilled_) return Entry{nullptr, sourcePath_, tenantID_, false};
    e = Entry{manifest_, sourcePath_, tenantID_, true};
    spilled = spilled_;
  }
  if (spilled) {
    e.manifest = spilled->Load();
    e.found = e.manifest != nullptr;
  }
  return e;
}

// A spilled manifest counts without its file being read, so this can be true where Load then finds
// nothing.
bool manifestCache::Has() const {
  std::lock_guard lock(mu_);
  return manifest_ || spilled_;
}

void manifestCache::Spill(const schema::ManifestPtr& m) {
  if (!m) return;
  {
    std::lock_guard lock(mu_);
    // Compares pointers, not content: a manifest other than the cached one is not spilled.
    if (manifest_ != m) return;
  }
  auto spilled = spilledManifest::Make(*m);  // the long part, outside the lock
  if (!spilled) return;
  schema::ManifestPtr dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  if (manifest_ != m) return;  // replaced meanwhile
  dropped = std::move(manifest_);
  spilled_ = std::move(spilled);
}

// An empty argument matches whatever is stored: "" with "t1" compares the tenant alone.
std::optional<schema::ManifestPtr> manifestCache::GetPreparedManifest(const std::string& sourcePath,
                                                                      const std::string& tenantID) const {
  auto e = Load();
  if (!e.found) return std::nullopt;
  if (!sourcePath.empty() && sourcePath != e.sourcePath) return std::nullopt;
  if (!tenantID.empty() && tenantID != e.tenantID) return std::nullopt;
  return e.manifest;
}

ManifestPreparer::ManifestPreparer(Options opts) : opts_(std::move(opts)) {}

int ManifestPreparer::depth() const { return opts_.intermediaryDepth ? opts_.intermediaryDepth() : 0; }

// The callbacks hold references to large and to opts_.emit, so they must not run once the caller's
// vector or the preparer is gone.
extractors::local::ScanCallbacks ManifestPreparer::buildCallbacks(const core::ContextPtr& ctx, const std::string& sourcePath,
                                                      std::vector<fileops::LargeFileInfo>& large) const {
  core::ContextPtr appCtx = ctx;
  // Events go out on the window's context when there is one, otherwise on the caller's.
  if (opts_.windowContext) {
    if (auto w = opts_.windowContext(); w.ctx) appCtx = w.ctx;
  }
  const shellutil::Emitter& emit = opts_.emit;
  extractors::local::ScanCallbacks cb;
  cb.throttle = opts_.throttle;
  // Keys in ascending order: the page receives them as a Go map encodes them.
  cb.OnProgress = [appCtx, &emit, sourcePath](const std::string& root, int64_t clients, int64_t files,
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
  cb.OnUnsafePath = [appCtx, &emit, sourcePath](const std::string& path, const std::string& reason) {
    if (!appCtx) return;
    core::Json m = core::Json::object();
    m["path"] = path;
    m["reason"] = reason;
    m["sourcePath"] = sourcePath;
    shellutil::SafeEmitWith(appCtx, emit, kEventScanUnsafePath, {std::move(m)});
  };
  cb.OnLargeFile = [appCtx, &emit, sourcePath, &large](const std::string& path, const std::string& name,
                                                       const std::string& size) {
    // Recorded before the context check: the returned stats need the file even when no event can
    // be sent.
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

// Takes the folder count from the scan summary, but file count and size from the manifest's upload
// figures.
fileops::FolderStats ManifestPreparer::statsOf(const schema::Manifest& m, std::vector<fileops::LargeFileInfo> large) {
  fileops::FolderStats s;
  s.FolderCount = m.Summary.TotalClients;
  s.FileCount = m.UploadFileCount();
  s.TotalSize = m.UploadSizeBytes();
  if (!large.empty()) s.LargeFiles = std::move(large);  // none: null for the page
  return s;
}

core::Result<fileops::FolderStats> ManifestPreparer::PrepareManifest(const core::ContextPtr& ctx,
                                                                     const std::string& sourcePath) {
  if (sourcePath.empty()) return core::Fail("source path is required");
  if (!opts_.activeTenantID) return core::Fail("no active tenant id");
  auto tenant = opts_.activeTenantID(ctx);
  if (!tenant) return core::Fail(tenant.error());
  if (tenant->empty()) return core::Fail("no active tenant id");

  // Emptied before the scan, so a failed scan leaves no manifest rather than an outdated one. The
  // checks above fail without touching the cache.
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
  auto cached = cache_.Load();
  // Without a cached manifest for exactly this path the rescan has nothing to start from, so the
  // whole source is scanned.
  if (!cached.found || cached.sourcePath != sourcePath) return PrepareManifest(ctx, sourcePath);

  std::vector<fileops::LargeFileInfo> large;
  auto cb = buildCallbacks(ctx, sourcePath, large);
  auto m = opts_.rescan(cached.manifest.get(), sourcePath, folderNames, depth(), &cb);
  if (!m) return core::Fail(m.error());
  auto shared = std::make_shared<const schema::Manifest>(std::move(*m));
  // Keeps the cached tenant id and does not ask for the active one. A failed rescan has returned
  // above, with the old manifest still cached.
  cache_.Store(sourcePath, cached.tenantID, shared);
  return statsOf(*shared, std::move(large));
}

// Rebuilds the large-file list from the manifest, since the one gathered by the scan callbacks is
// not cached.
core::Result<fileops::FolderStats> ManifestPreparer::GetCachedManifestStats(const std::string& sourcePath) const {
  auto cached = cache_.Load();
  if (!cached.found || cached.sourcePath != sourcePath) return core::Fail("no cached manifest for this path");
  std::vector<fileops::LargeFileInfo> large;
  for (const auto& [client, files] : cached.manifest->Clients) {
    if (!files) continue;
    for (const auto& f : *files) {
      // A file of exactly kMaxFileSize is not listed.
      if (f.SizeBytes <= fileops::kMaxFileSize) continue;
      // Client c1 with 2023/tax.pdf gives the path c1/2023/tax.pdf and the name tax.pdf; without a
      // slash the whole path is the name.
      size_t slash = f.Path.rfind('/');
      large.push_back(fileops::LargeFileInfo{client + "/" + f.Path,
                                             slash == std::string::npos ? f.Path : f.Path.substr(slash + 1),
                                             fileops::FormatBytes(f.SizeBytes)});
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
  // No chosen path is a success with an empty string, and no file is opened.
  if (path->empty()) return std::string();

  // Streamed to the file: a large manifest is never held twice in memory.
  int fd = core::sys::Open(*path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::Wrap("write file", core::PathError("open", *path, errno)));
  auto st = schema::WriteManifestJSON(*cached.manifest, schema::JSONStyle::Indent,
                                      [&](std::string_view block) -> core::Status {
                                        while (!block.empty()) {
                                          // A write may take part of the block: if 3 of 10 bytes
                                          // go out, the loop carries on with the other 7. A call
                                          // interrupted by a signal is repeated.
                                          ssize_t n = core::sys::Write(fd, block.data(), block.size());
                                          if (n < 0) {
                                            if (errno == EINTR) continue;
                                            return core::Fail(core::PathError("write", *path, errno));
                                          }
                                          block.remove_prefix(static_cast<size_t>(n));
                                        }
                                        return core::Ok();
                                      });
  // Closes on success and failure alike and saves errno at once. A write error is reported ahead
  // of a close error.
  int closeErr = core::sys::Close(fd) != 0 ? errno : 0;
  if (!st) return core::Fail(core::Wrap("write file", st.error()));
  if (closeErr != 0) return core::Fail(core::Wrap("write file", core::PathError("close", *path, closeErr)));
  return *path;
}

}  // namespace orlank::authservice
