/*
 * Keeps the log file on disk, makes the process-wide loggers write to it, and rotates and copies
 * it. Init builds a complete manager, then installs its logger and plain prefix; from then on a
 * line passes through a FanOutSink to the LiveFile and to standard output. Rotation changes the
 * LiveFile's descriptor, so loggers already handed out need no change. The locks nest in a fixed
 * order: gPkgMu for the installed manager, mu_ for a manager's fields, then the LiveFile's own
 * lock for the descriptor.
 */
#include "logging/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/agent_folder.h"
#include "core/mutex.h"
#include "core/sysio.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"

namespace orlank::logging {

// The live log file as a sink. Rotation swaps the descriptor under the same
// lock that writes take, so a line never goes to a closed descriptor and
// loggers made before a rotation reach the new file.
class LiveFile : public Sink {
 public:
  explicit LiveFile(int fd) : fd_(fd) {}
  ~LiveFile() override {
    if (fd_ >= 0) core::sys::Close(fd_);
  }

  void Write(std::string_view line) override {
    core::MutexLock lk(mu_);
    // A descriptor of -1 means closed, and lines are then dropped without an error. The lock spans
    // the whole loop, so a line that needs several writes is not mixed with another thread's.
    while (fd_ >= 0 && !line.empty()) {
      ssize_t n = core::sys::Write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  void WriteLines(std::string_view lines) override { Write(lines); }

  void Sync() {
    core::MutexLock lk(mu_);
    if (fd_ >= 0) core::sys::Fdatasync(fd_);
  }

  // Runs fn(fd) with writes held off; fn returns the descriptor to use from
  // then on (it owns closing the old one).
  template <class F>
  auto Swap(F&& fn) {
    // fn gets fd_ by reference: assigning to it puts the new descriptor in place, and fn's return
    // value goes back to the caller.
    core::MutexLock lk(mu_);
    return fn(fd_);
  }

  void Close() {
    core::MutexLock lk(mu_);
    if (fd_ >= 0) core::sys::Close(fd_);
    // Later writes become no-ops and the destructor does not close the same number twice. Loggers
    // still held from a replaced manager then reach only standard output.
    fd_ = -1;
  }

 private:
  core::Mutex mu_;
  int fd_;
};

namespace {

// Live file first, so the file has the line before the console is tried.
class FanOutSink : public Sink {
 public:
  FanOutSink(std::shared_ptr<Sink> first, std::shared_ptr<Sink> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void Write(std::string_view line) override {
    first_->Write(line);
    second_->Write(line);
  }
  void WriteLines(std::string_view lines) override {
    first_->WriteLines(lines);
    second_->WriteLines(lines);
  }

 private:
  std::shared_ptr<Sink> first_, second_;
};

core::Mutex gPkgMu;
std::shared_ptr<Manager> gInstalled GUARDED_BY(gPkgMu);

// Six random bytes give 12 hex digits, two for each, so 0x0a is written "0a". Without random bytes
// the clock's nanoseconds serve instead.
std::string generateRunID() {
  unsigned char b[6];
  if (!core::RandomBytes(b)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallNow().time_since_epoch()).count();
    return fmt::format("run-{}", ns);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

core::Result<std::string> logBaseDir() {
  const char* env = std::getenv("ORLANK_LOG_DIR");
  if (env != nullptr && *env != '\0') return std::string(env);
  auto dir = core::AgentDataDir();
  if (!dir) return core::Fail(dir.error());
  return core::JoinPath(*dir, "logs");
}

core::Result<int> openLive(const std::string& path, int extraFlags) {
  // O_APPEND sends each write to the file's current end. Callers choose through extraFlags whether
  // existing content stays (0) or goes (O_TRUNC).
  int fd = core::sys::Open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0644);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  return fd;
}

// "orlank-YYYYMMDD-HHMMSS.ffffff.log" in dir. Two rotations within one
// microsecond (or under a pinned clock) must not overwrite an archive, so the
// stamp moves on by a microsecond until the name is free.
std::string archivePath(const std::string& dir) {
  auto t = std::chrono::floor<std::chrono::microseconds>(core::WallNow());
  for (;;) {
    // Split anew on each pass so that the step carries over: if 12.999999 is taken, 13.000000
    // comes next. The zero padding makes names sort by time, which pruneArchives relies on.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::string name = fmt::format("orlank-{}.{:06d}.log", core::FormatUTC(secs, "%Y%m%d-%H%M%S"), micros);
    std::string path = core::JoinPath(dir, name);
    if (!core::Exists(path)) return path;
    t += std::chrono::microseconds(1);
  }
}

void pruneArchives(const std::string& dir) {
  auto entries = core::ReadDir(dir);
  if (!entries) return;
  std::vector<std::string> archives;
  for (const auto& e : *entries) {
    // The live file, orlank.log, lacks the dash and so is never a candidate.
    if (e.name.size() > 6 && core::HasPrefix(e.name, "orlank-") && core::HasSuffix(e.name, ".log")) {
      archives.push_back(core::JoinPath(dir, e.name));
    }
  }
  if (archives.size() <= static_cast<size_t>(kKeptArchives)) return;
  std::sort(archives.begin(), archives.end());
  // The oldest names sort first: with 5 archives and 2 kept, i takes 0, 1 and 2. A file that
  // cannot be removed is left, and the next rotation tries again.
  for (size_t i = 0; i + kKeptArchives < archives.size(); ++i) (void)core::RemoveFile(archives[i]);
}

}  // namespace

std::string_view RuntimeOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Tells what the program was built for, not the machine's processor: a 32-bit x86 build on a
// 64-bit system says "386".
std::string_view RuntimeArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Manager::~Manager() = default;

// Leaves the process-wide loggers alone, so when it fails Init can return with the installed
// manager still in use. An existing live file is continued, not emptied.
core::Result<std::shared_ptr<Manager>> Manager::make(std::string_view tenantID, std::string_view agentID) {
  std::shared_ptr<Manager> m(new Manager());
  m->tenant_ = tenantID.empty() ? "unknown" : std::string(tenantID);
  m->agent_ = std::string(agentID);
  m->runID_ = generateRunID();
  auto base = logBaseDir();
  if (!base) return core::Fail(base.error());
  m->baseDir_ = *base;
  std::string tenantDir = core::JoinPath(m->baseDir_, m->tenant_);
  if (auto st = core::MkdirAll(tenantDir, 0755); !st) return core::Fail(core::Wrap("create tenant log dir", st.error()));
  m->filePath_ = core::JoinPath(tenantDir, std::string(kLiveLogName));
  auto fd = openLive(m->filePath_, 0);
  if (!fd) return core::Fail(core::Wrap("open log file", fd.error()));
  m->file_ = std::make_shared<LiveFile>(*fd);
  m->writer_ = std::make_shared<FanOutSink>(m->file_, StdoutSink());
  m->baseHandler_ = std::make_shared<TextHandler>(m->writer_, Level::Info);
  core::MutexLock lk(m->mu_);
  m->rebuildLocked();
  return m;
}

void Manager::rebuildLocked() {
  // Starts from baseHandler_, not from slogger_: WithAttrs appends, so an UpdateAgentID would
  // otherwise make each line carry tenant, agent and run twice. The caller holds mu_.
  slogger_ = logging::Logger(baseHandler_->WithAttrs({{"tenant", tenant_}, {"agent", agent_}, {"run", runID_}}));
}

std::string Manager::prefixLocked() const {
  return fmt::format("[tenant={} agent={} run={}] ", tenant_, agent_, runID_);
}

// Called with gPkgMu held (lock order: package, then manager).
void Manager::install() {
  logging::Logger l;
  std::shared_ptr<Sink> w;
  std::string prefix;
  {
    core::MutexLock lk(mu_);
    l = slogger_;
    w = writer_;
    prefix = prefixLocked();
  }
  SetDefault(std::move(l));
  SetPlainOutput(std::move(w), std::move(prefix));
}

void Manager::installIfCurrent() {
  core::MutexLock pk(gPkgMu);
  // A manager that has been replaced may still be rotated or given an agent ID; without this test
  // it would take the process-wide loggers back.
  if (gInstalled.get() == this) install();
}

core::Result<std::shared_ptr<Manager>> Manager::Init(std::string_view tenantID, std::string_view agentID,
                                                     bool replace) {
  core::MutexLock pk(gPkgMu);
  if (gInstalled && !replace) return gInstalled;
  // The old file closes only once its successor exists, so a failed replace
  // leaves the installed manager working.
  auto m = make(tenantID, agentID);
  if (!m) return core::Fail(m.error());
  if (gInstalled) gInstalled->file_->Close();
  gInstalled = *m;
  gInstalled->install();
  return gInstalled;
}

std::shared_ptr<Manager> Manager::Get() {
  core::MutexLock pk(gPkgMu);
  return gInstalled;
}

void Manager::ResetForTesting() {
  core::MutexLock pk(gPkgMu);
  gInstalled.reset();
  SetDefault(logging::Logger(std::make_shared<TextHandler>(StderrSink())));
  SetPlainOutput(nullptr, "");
}

logging::Logger Manager::Logger() const {
  core::MutexLock lk(mu_);
  return slogger_;
}

logging::Logger LoggerOf(const std::shared_ptr<Manager>& m) { return m ? m->Logger() : Default(); }

logging::Logger ManagerLogger() { return LoggerOf(Manager::Get()); }

void Manager::LogSystemInfo(std::string_view appVersion) {
  std::call_once(systemInfoOnce_, [&] {
    Logger().Info("system info", {{"os", RuntimeOS()}, {"arch", RuntimeArch()}, {"app_version", appVersion}});
  });
}

void Manager::UpdateAgentID(std::string_view agentID) {
  {
    core::MutexLock lk(mu_);
    agent_ = std::string(agentID);
    rebuildLocked();
  }
  // mu_ must be free here: installIfCurrent takes gPkgMu first and then mu_, and holding mu_
  // already would turn the lock order round.
  installIfCurrent();
}

core::Result<std::string> Manager::RotateIfNeeded(int64_t maxBytes) {
  auto info = core::Stat(FilePath());
  if (!info) return core::Fail(info.error());
  int64_t limit = maxBytes > 0 ? maxBytes : kDefaultMaxLogBytes;
  // A file exactly at the limit rotates: with the default, 5,242,880 bytes do and 5,242,879 do
  // not.
  if (info->size < limit) return std::string();
  return RotateNow();
}

core::Result<std::string> Manager::RotateNow() {
  core::Result<std::string> result;
  {
    core::MutexLock lk(mu_);
    result = file_->Swap([&](int& fd) -> core::Result<std::string> {
      if (fd >= 0) {
        core::sys::Fdatasync(fd);
        core::sys::Close(fd);
        // Marks the sink closed until a new descriptor is stored, so an early return leaves no
        // stale number for Write to use.
        fd = -1;
      }
      std::string archive = archivePath(std::string(core::DirName(filePath_)));
      if (core::sys::Rename(filePath_, archive) != 0) {
        // Saved at once, because openLive below may change errno.
        int err = errno;
        if (err != ENOENT) {
          // Keep logging into the old live file rather than into nothing.
          if (auto again = openLive(filePath_, 0)) fd = *again;
          return core::Fail(core::Wrap("rotate log", core::PathError("rename", filePath_, err)));
        }
        // There was no live file to archive; the rotation goes on to create one and returns an
        // empty path.
        archive.clear();
      }
      auto reopened = openLive(filePath_, O_TRUNC);
      if (!reopened) return core::Fail(core::Wrap("reopen log", reopened.error()));
      fd = *reopened;
      return archive;
    });
    if (!result) return result;
    rebuildLocked();
  }
  installIfCurrent();
  // Runs after the locks are released, so writers do not wait for the folder scan.
  pruneArchives(std::string(core::DirName(FilePath())));
  return result;
}

core::Result<std::string> Manager::SnapshotForUpload() {
  std::string live;
  {
    core::MutexLock lk(mu_);
    file_->Sync();
    // The copy itself runs without the lock, so logging and rotation go on meanwhile. A rotation
    // before the open below makes it read the new file, while one after the open leaves it on the
    // renamed file.
    live = filePath_;
  }
  auto tmp = core::CreateTemp("", "orlank-log-upload-*.txt");
  if (!tmp) return core::Fail(core::Wrap("create temp file", tmp.error()));
  auto discard = [&] {
    (void)tmp->Close();
    (void)core::RemoveFile(tmp->path);
  };
  int in = core::sys::Open(live, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    discard();
    return core::Fail(core::Wrap("open log for snapshot", core::PathError("open", live, err)));
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = core::sys::Read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      core::sys::Close(in);
      discard();
      return core::Fail(core::Wrap("copy log snapshot", core::PathError("read", live, err)));
    }
    if (n == 0) break;
    // A write may take only part: with n at 65,536 and 40,000 taken, the next pass writes the
    // remaining 25,536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = core::sys::Write(tmp->fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        core::sys::Close(in);
        discard();
        return core::Fail(core::Wrap("copy log snapshot", core::PathError("write", tmp->path, err)));
      }
      off += w;
    }
  }
  core::sys::Close(in);
  // A failed close is reported, since the written data may be incomplete. Only the removal is left
  // to do, as discard would close again.
  if (auto st = tmp->Close(); !st) {
    (void)core::RemoveFile(tmp->path);
    return core::Fail(st.error());
  }
  return tmp->path;
}

std::string Manager::FilePath() const {
  core::MutexLock lk(mu_);
  return filePath_;
}
std::string Manager::RunID() const {
  core::MutexLock lk(mu_);
  return runID_;
}
std::string Manager::Tenant() const {
  core::MutexLock lk(mu_);
  return tenant_;
}
std::string Manager::AgentID() const {
  core::MutexLock lk(mu_);
  return agent_;
}

}  // namespace orlank::logging
