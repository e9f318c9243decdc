/*
 * Reads, writes, lists, walks and removes files with POSIX calls, turning a failed call into an
 * Error built from errno, which must therefore be read before another call can change it. Lstat,
 * Stat and WalkEntry::Info share infoOf, while WalkDir and ReadDir get sorted listings from
 * readDirFd. WalkDir reports the root, then hands it to a Walker, which recurses with one open
 * descriptor per folder level and reaches children relative to it. Atomic writes use the current
 * FileLayer; plain writes and CreateTemp use the system one.
 */
#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/file_layer.h"
#include "core/links.h"
#include "core/path.h"
#include "core/sysio.h"
#include "core/temp_name.h"
#include "core/write_leftovers.h"

namespace orlank::core {
namespace {

FileType typeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

// DT_UNKNOWN, which some file systems give instead of a type, also lands in Other here; readDirFd
// asks again with fstatat in that case.
FileType typeOfDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    default: return FileType::Other;
  }
}

FileInfo infoOf(std::string_view name, const struct stat& st) {
  FileInfo fi;
  fi.name = BaseName(name);
  fi.type = typeOfMode(st.st_mode);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  // The two parts are added before the cast, so 5 s and 250000000 ns become 5.25 s; whatever is
  // finer than WallTime's own unit is cut off.
  fi.modTime = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

}  // namespace

Result<std::string> AppDataDir() {
  for (const char* var : {"AppData", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return JoinPath(home, ".config");
  return Fail("neither AppData, XDG_CONFIG_HOME nor HOME is defined");
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return infoOf(path, st);
}

Result<std::string> EvalSymlinks(const std::string& path) {
  // With a null buffer realpath allocates its result with malloc, so it is copied and freed here.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Fail(PathError("realpath", path, errno));
  std::string out(real);
  std::free(real);
  return out;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return infoOf(path, st);
}

// A link whose target is gone still counts as existing. Any lstat failure answers false, including
// a parent folder that may not be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  auto fail = [](Error e) { return Fail(std::move(e)); };
  struct stat st{};
  // Asks the open descriptor, not the path, so the type and size belong to the very file read
  // below even if the name is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(Errorf("read {}: not a regular file", path).Marked(kErrNotRegularFile));
  }
  auto tooLarge = [&](int64_t size) {
    return fail(Errorf("read {}: file too large: {} bytes, at most {}", path, size, maxBytes)
                    .Marked(kErrFileTooLarge));
  };
  // The limit is inclusive: with maxBytes 100, a file of 100 bytes passes and one of 101 fails
  // here, before memory is reserved for it.
  if (st.st_size > maxBytes) return tooLarge(st.st_size);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat. Checking after each block keeps out at most one buffer over
    // the limit; the error then gives the bytes read so far, not the file's full size.
    if (static_cast<int64_t>(out.size()) > maxBytes) return tooLarge(static_cast<int64_t>(out.size()));
  }
  return out;
}

namespace {

// A write may take fewer bytes than offered, so the loop drops what was taken and offers the rest:
// if 4 of 10 bytes go out, the next call gets the last 6. Empty data succeeds without a call.
Status writeAll(int fd, std::string_view data, const std::string& path, FileLayer& fs = SystemFileLayer()) {
  while (!data.empty()) {
    ssize_t n = fs.Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// CreateTemp with the open made through fs.
Result<TempFile> createTemp(FileLayer& fs, std::string_view dir, std::string_view pattern) {
  return CreateTempWith(dir, pattern, "/", [&fs](const std::string& path) {
    // O_EXCL makes the open fail on a name already in use, so an existing file is never taken
    // over.
    return fs.Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  });
}

}  // namespace

// The mode counts only when the file is created, less the umask; an existing file keeps its
// permissions. O_TRUNC empties the file at once, so a failed write leaves it empty or partly
// written.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  auto st = writeAll(fd.Get(), data, path);
  // Close stands first in the condition so that it runs even after a failed write; its own error
  // is reported only if the write succeeded.
  if (fd.Close() != 0 && st) return Fail(PathError("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The order that survives a power cut: the new contents on disk first
  // (write, fsync), then the name moved over the old file (rename), then the
  // folder's entry on disk (fsync of the folder). Until the rename, any
  // failure leaves the old file as it was and removes the temporary one.
  FileLayer& fs = CurrentFileLayer();
  // The temporary file goes in the target's own folder because rename cannot move a file between
  // file systems.
  const std::string dir = DirName(path);
  auto created = createTemp(fs, dir, AtomicWriteTempPattern(path));
  if (!created) return Fail(created.error());
  const std::string tmp = created->path;
  const int fd = created->fd;
  // The write already failed and the file goes; its close error adds nothing.
  auto discard = [&](bool open) {
    if (open) (void)fs.Close(fd);
    (void)fs.Unlink(tmp);
  };
  // errno arrives by value, so it is kept before discard makes calls that could change it. Pass
  // open as false once Close was tried: even a failed close may have released the number, which
  // could by then belong to another file.
  auto fail = [&](const char* op, const std::string& name, int e, bool open) {
    discard(open);
    return Fail(PathError(op, name, e));
  };
  // The file was created with 0600. fchmod sets exactly mode, without the umask, and does so
  // before the rename so that the final name never shows the temporary permissions.
  if (::fchmod(fd, mode) != 0) return fail("chmod", tmp, errno, true);
  if (auto st = writeAll(fd, data, tmp, fs); !st) {
    discard(true);
    return st;
  }
  if (fs.Fsync(fd) != 0) return fail("sync", tmp, errno, true);
  if (fs.Close(fd) != 0) return fail("close", tmp, errno, false);
  if (fs.Rename(tmp, path) != 0) return fail("rename", path, errno, false);
  // The new contents are in place; without this the rename itself may not
  // survive a power cut, so its failure is the caller's to hear.
  if (fs.SyncDir(dir.empty() ? "." : dir) != 0) return Fail(PathError("sync", dir, errno));
  return Ok();
}

// Missing parents are made first: with none of a/b/c there, it makes a, then a/b, then a/b/c. stat
// follows links, so a link to a folder counts as that folder. The umask is taken off mode.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // Another thread or process may have made the folder since the stat above, so EEXIST is no
  // failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno));
  }
  return Ok();
}

uint32_t ThisProcessID() { return static_cast<uint32_t>(::getpid()); }

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return Ok();
}

// Works depth first, since rmdir takes only an empty folder. lstat keeps a link to a folder from
// being entered; the link itself is unlinked. A path already gone is success, which also covers an
// entry that vanished after the listing. The first error ends the work, and earlier removals stay
// done.
Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Ok() : Fail(PathError("lstat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    auto entries = ReadDir(path);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (auto s = RemoveAll(JoinPath(path, e.name)); !s) return s;
    }
    if (::rmdir(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
    return Ok();
  }
  return RemoveFile(path);
}

Status TempFile::Close() {
  if (fd < 0) return Ok();
  int r = ::close(fd);
  // Cleared even when close failed, so that a later call cannot close a number the system has
  // given out again.
  fd = -1;
  if (r != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern) {
  return createTemp(SystemFileLayer(), dir, pattern);
}

// Uses a result Info has cached, even a failed one, but fills no cache itself. On false, size is
// left untouched. A child is looked up by name under dirfd, so an uncached call works only while
// its callback runs; the root has AT_FDCWD and goes by path.
bool WalkEntry::RegularSize(int64_t& size) const {
  if (cached) {
    if (!*cached || !(*cached)->IsRegular()) return false;
    size = (*cached)->size;
    return true;
  }
  struct stat st;
  if (::fstatat(dirfd, dirfd == AT_FDCWD ? path.c_str() : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  return true;
}

Result<FileInfo> WalkEntry::Info() const {
  if (!cached) {
    struct stat st;
    if (::fstatat(dirfd, dirfd == AT_FDCWD ? path.c_str() : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A failure is cached too, so later calls repeat the first answer instead of looking again.
      cached = Fail(PathError("lstat", path, errno));
    } else {
      cached = infoOf(name, st);
    }
  }
  return *cached;
}

namespace {

Result<std::vector<DirEntry>> readDirFd(DIR* d, int fd, const std::string& path) {
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because the fstatat below may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    FileType t = typeOfDirent(e->d_type);
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) t = typeOfMode(st.st_mode);
    }
    out.push_back(DirEntry{std::string(n), t});
    errno = 0;
  }
  if (errno != 0) return Fail(PathError("readdirent", path, errno));
  // Bytes compare as unsigned, so "Z" sorts before "a" and non-ASCII UTF-8 names come after both.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

struct Walker {
  const WalkFunc& fn;
  const ContextPtr& ctx;
  uint64_t visited = 0;
  std::optional<Error> ctxErr;

  bool cancelled() {
    // Asks ctx on every 256th entry of the whole walk: counts 1 to 255 have a nonzero low byte,
    // 256 does not.
    if (!ctx || (++visited & 0xFF) != 0) return false;
    if (auto e = ctx->Err()) {
      ctxErr = *e;
      return true;
    }
    return false;
  }

  // Walks the folder `entry` (already reported). Returns SkipAll/Stop to end.
  WalkAction walkDir(const WalkEntry& entry) {
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was listed, so
    // the walk stays inside its tree.
    ScopedFd owned(::openat(entry.dirfd, entry.dirfd == AT_FDCWD ? entry.path.c_str() : entry.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!owned.Valid()) {
      Error err = PathError("open", entry.path, errno);
      WalkAction a = fn(entry, &err);
      // A folder that cannot be listed has nothing left to skip, so walkDir never returns SkipDir
      // to its caller.
      return a == WalkAction::SkipDir ? WalkAction::Continue : a;
    }
    // Ownership passes to the DIR only on success. After a failure the descriptor is still owned's
    // to close; after Release, closedir alone may close it.
    DIR* d = ::fdopendir(owned.Get());
    if (d == nullptr) {
      Error err = PathError("fdopendir", entry.path, errno);
      owned.Reset();
      WalkAction a = fn(entry, &err);
      return a == WalkAction::SkipDir ? WalkAction::Continue : a;
    }
    int fd = owned.Release();  // closedir closes it
    auto list = readDirFd(d, fd, entry.path);
    if (!list) {
      ::closedir(d);
      WalkAction a = fn(entry, &list.error());
      return a == WalkAction::SkipDir ? WalkAction::Continue : a;
    }
    WalkAction result = WalkAction::Continue;
    for (auto& de : *list) {
      if (cancelled()) {
        result = WalkAction::Stop;
        break;
      }
      WalkEntry child;
      // Keeps the slash from doubling: under "/" the child etc becomes "/etc", not "//etc".
      const bool atRoot = entry.path == "/";
      child.path.reserve(entry.path.size() + 1 + de.name.size());
      if (!atRoot) child.path += entry.path;
      child.path += '/';
      child.path += de.name;
      child.name = std::move(de.name);
      child.type = de.type;
      // Stays open until the loop ends, so it serves the callback and also the openat of the
      // recursive call below.
      child.dirfd = fd;
      WalkAction a = fn(child, nullptr);
      if (a == WalkAction::SkipAll || a == WalkAction::Stop) {
        result = a;
        break;
      }
      if (child.type == FileType::Directory) {
        if (a == WalkAction::SkipDir) continue;
        WalkAction sub = walkDir(child);
        if (sub == WalkAction::SkipAll || sub == WalkAction::Stop) {
          result = sub;
          break;
        }
      } else if (a == WalkAction::SkipDir) {
        break;  // a file's SkipDir skips the rest of its folder
      }
    }
    ::closedir(d);
    return result;
  }
};

}  // namespace

Status WalkDir(const std::string& root, const WalkFunc& fn, const ContextPtr& ctx) {
  if (ctx) {
    // Walker asks ctx only at the 256th entry, so without this check a small walk would run to its
    // end under a ctx that had already ended.
    if (auto e = ctx->Err()) return Fail(*e);
  }
  WalkEntry rootEntry;
  rootEntry.path = root;
  rootEntry.name = BaseName(root);
  rootEntry.dirfd = AT_FDCWD;
  auto info = rootEntry.Info();
  if (!info) {
    WalkAction a = fn(rootEntry, &info.error());
    return a == WalkAction::Stop ? Status(Fail(kWalkStopped)) : Ok();
  }
  rootEntry.type = info->type;
  WalkAction a = fn(rootEntry, nullptr);
  if (a == WalkAction::Stop) return Fail(kWalkStopped);
  // Info used lstat, so a root that is itself a link is reported once and not entered.
  if (a == WalkAction::SkipAll || a == WalkAction::SkipDir || !info->IsDir()) return Ok();
  Walker w{fn, ctx, 0, std::nullopt};
  a = w.walkDir(rootEntry);
  // Must come before the Stop test: cancelled() also ends the walk with Stop, and ctx's own error
  // would be lost as kWalkStopped.
  if (w.ctxErr) return Fail(*w.ctxErr);
  if (a == WalkAction::Stop) return Fail(kWalkStopped);
  return Ok();
}

// Without O_NOFOLLOW, a path that is a link to a folder lists the target, unlike the folders
// Walker opens.
Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  ScopedFd owned(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned.Valid()) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(owned.Get());
  if (d == nullptr) return Fail(PathError("fdopendir", path, errno));
  int fd = owned.Release();  // closedir closes it
  auto r = readDirFd(d, fd, path);
  ::closedir(d);
  return r;
}

}  // namespace orlank::core
