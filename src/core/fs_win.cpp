// core/fs on Windows: the wide file APIs on extended-length paths (see
// core/winapi.h), so names are UTF-8 inside, UTF-16 at the boundary, and
// paths may exceed 260 characters. Reparse points that stand for another
// name (symbolic links, junctions, mount points) are reported as links and
// never followed; other reparse points (cloud placeholders, deduplicated
// files) are the files or folders they hold.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include "core/fs.h"
#include "core/links.h"
#include "core/path.h"
#include "core/sysio.h"
#include "core/temp_name.h"
#include "core/write_leftovers.h"
#include "core/winapi.h"

namespace orlank::core {
namespace {

// The leading octal digits are the POSIX type bits for folder, regular file and link, so mode can
// be read as on POSIX systems. The permission bits are fixed values; modeOf adjusts them only for
// the read-only attribute.
constexpr mode_t kModeDir = 0040000 | 0755;
constexpr mode_t kModeFile = 0100000 | 0644;
constexpr mode_t kModeLink = 0120000 | 0777;

// The two 32-bit halves are joined into one tick count. For example, 116444736010000000 leaves
// 10000000 ticks after the subtraction, and times 100 that is 1000000000 ns, one second after the
// Unix epoch.
WallTime wallTimeOf(FILETIME ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  int64_t unix100ns = static_cast<int64_t>(t) - 116444736000000000LL;
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(unix100ns * 100)));
}

FileType typeOf(DWORD attrs, DWORD reparseTag) {
  // Must come before the directory test: a junction carries the directory attribute as well, and
  // would otherwise pass for a folder that walks and RemoveAll enter. With a tag of 0, the
  // attributes alone decide.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag)) {
    return FileType::Symlink;
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileType::Other;
  return FileType::Regular;
}

mode_t modeOf(FileType t, DWORD attrs) {
  switch (t) {
    case FileType::Directory:
      return kModeDir;
    case FileType::Symlink:
      return kModeLink;
    default:
      // Read-only takes away the write bits, turning 0644 into 0444.
      return (attrs & FILE_ATTRIBUTE_READONLY) ? (kModeFile & ~0222) : kModeFile;
  }
}

Result<FileInfo> statPath(const std::string& op, const std::string& path, bool follow) {
  // Backup semantics are needed to open a folder at all. The reparse flag opens a link itself
  // instead of its target, and is the whole difference between Lstat and Stat.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(win::ExtendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(PathError(op, path, win::ErrnoFromWin32(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  bool ok = GetFileInformationByHandle(h, &info);
  // Taken before CloseHandle, which could replace the error code.
  DWORD err = ok ? 0 : GetLastError();
  if (ok && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // If this query fails, the tag stays 0 and typeOf treats the entry as an ordinary file or
    // folder.
    GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  }
  CloseHandle(h);
  if (!ok) return Fail(PathError(op, path, win::ErrnoFromWin32(err)));
  FileInfo fi;
  fi.name = BaseName(path);
  fi.type = typeOf(info.dwFileAttributes, tag.ReparseTag);
  // Folders and links get size 0. For files the high half counts units of 4 GiB: high 1 and low 5
  // give 4294967301 bytes.
  fi.size = fi.type == FileType::Regular
                ? static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow)
                : 0;
  fi.mode = modeOf(fi.type, info.dwFileAttributes);
  fi.modTime = wallTimeOf(info.ftLastWriteTime);
  return fi;
}

std::string envPath(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  if (v == nullptr || *v == L'\0') return "";
  return win::ToSlashPath(v);
}

// The directory search already delivers size, times and attributes, so both forms are filled at
// once. ReadDir keeps only entry, while Walker hands info to the callback's entry and so spares a
// query per file.
struct Listed {
  DirEntry entry;
  FileInfo info;
};

// One folder's entries in ascending byte order of their UTF-8 names.
Result<std::vector<Listed>> listDir(const std::string& path) {
  std::wstring pattern = win::ExtendedPath(path);
  // The search needs a pattern such as folder\*. The separator is added only when missing, since a
  // volume root already ends in one.
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  // FindExInfoBasic leaves out the short 8.3 names, which listDir does not use; the large fetch
  // flag asks for more entries per query.
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<Listed>{};  // an empty volume root
    return Fail(PathError("open", path, win::ErrnoFromWin32(e)));
  }
  std::vector<Listed> out;
  do {
    if (std::wcscmp(fd.cFileName, L".") == 0 || std::wcscmp(fd.cFileName, L"..") == 0) continue;
    Listed l;
    l.entry.name = win::Narrow(fd.cFileName);
    // dwReserved0 holds the reparse tag only when the attribute is set; otherwise its content
    // means nothing, so 0 is used.
    DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
    l.entry.type = typeOf(fd.dwFileAttributes, tag);
    l.info.name = l.entry.name;
    l.info.type = l.entry.type;
    l.info.size = l.entry.type == FileType::Regular
                      ? static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) |
                                             fd.nFileSizeLow)
                      : 0;
    l.info.mode = modeOf(l.entry.type, fd.dwFileAttributes);
    l.info.modTime = wallTimeOf(fd.ftLastWriteTime);
    out.push_back(std::move(l));
  } while (FindNextFileW(h, &fd));
  // FindNextFileW returns false both at the end and on failure, and only ERROR_NO_MORE_FILES means
  // the listing is complete. The code is read before FindClose can change it, and a partial
  // listing is dropped rather than returned.
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return Fail(PathError("readdirent", path, win::ErrnoFromWin32(e)));
  // The search returns names in the file system's own order. Sorting the converted names by
  // unsigned bytes gives the order fs.h promises, with "Z" before "a".
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.entry.name < b.entry.name; });
  return out;
}

// A write may take only part of the data, so the loop goes on with the remainder; empty data
// succeeds without a call.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = sys::Write(fd, data.data(), data.size());
    if (n < 0) return Fail(PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> AppDataDir() {
  // The variable first: it names the roaming folder on every Windows, and
  // tests point it elsewhere. Wine sets APPDATA itself in every process it
  // starts, so tests under Wine name the folder with ORLANK_APP_DATA.
  for (const wchar_t* var : {L"ORLANK_APP_DATA", L"AppData"}) {
    if (auto v = envPath(var); !v.empty()) return v;
  }
  wchar_t* p = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &p) != S_OK) {
    // The buffer has to be released after a failure as well; CoTaskMemFree accepts null.
    CoTaskMemFree(p);
    return Fail(Errorf("roaming app-data folder unknown"));
  }
  std::string dir = win::ToSlashPath(p);
  CoTaskMemFree(p);
  return dir;
}

Result<FileInfo> Lstat(const std::string& path) { return statPath("lstat", path, false); }
Result<FileInfo> Stat(const std::string& path) { return statPath("stat", path, true); }

Result<std::string> EvalSymlinks(const std::string& path) {
  HANDLE h = CreateFileW(win::ExtendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(PathError("realpath", path, win::ErrnoFromWin32(GetLastError())));
  std::wstring buf(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED);
  // On success n leaves out the terminating null; when the buffer is too small, n is the size
  // needed including it. A need of 1500 therefore exceeds 1024, and the call is repeated with 1501
  // characters.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED);
  }
  // Read before CloseHandle can change it, and used only when n is 0.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (n == 0) return Fail(PathError("realpath", path, win::ErrnoFromWin32(e)));
  buf.resize(n);
  return win::ToSlashPath(buf);
}

// Reads the attributes of a link itself, so a link whose target is gone still exists, as with
// Lstat.
bool Exists(const std::string& path) {
  return GetFileAttributesW(win::ExtendedPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = sys::Open(path, O_RDONLY);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = sys::Read(fd, buf, sizeof buf);
    if (n < 0) {
      // Kept aside because Close may change errno before the Error is built.
      int e = errno;
      sys::Close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  sys::Close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes) {
  int fd = sys::Open(path, O_RDONLY);
  if (fd < 0) {
    // A folder cannot be opened as a file on Windows; say what it is.
    if (errno == EACCES) {
      if (auto fi = Stat(path); fi && fi->IsDir()) {
        return Fail(Errorf("read {}: not a regular file", path).Marked(kErrNotRegularFile));
      }
    }
    return Fail(PathError("open", path, errno));
  }
  // The argument is built before Close runs, so it holds the errno of the call that failed. No
  // owner object guards fd here: a new exit below must also go through fail or close fd itself.
  auto fail = [&](Error e) {
    sys::Close(fd);
    return Fail(std::move(e));
  };
  int64_t size = 0;
  bool regular = false;
  if (sys::Fstat(fd, &size, &regular) != 0) return fail(PathError("stat", path, errno));
  if (!regular) return fail(Errorf("read {}: not a regular file", path).Marked(kErrNotRegularFile));
  auto tooLarge = [&](int64_t n) {
    return fail(Errorf("read {}: file too large: {} bytes, at most {}", path, n, maxBytes)
                    .Marked(kErrFileTooLarge));
  };
  if (size > maxBytes) return tooLarge(size);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    ssize_t n = sys::Read(fd, buf, sizeof buf);
    if (n < 0) return fail(PathError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file can grow after Fstat, so the limit is tested again after each block. A file of
    // exactly maxBytes passes; the size in this error is what was read so far.
    if (static_cast<int64_t>(out.size()) > maxBytes)
      return tooLarge(static_cast<int64_t>(out.size()));
  }
  sys::Close(fd);
  return out;
}

// The mode is not used here. The file is emptied on opening, so a failed write leaves it empty or
// partly written.
Status WriteFile(const std::string& path, std::string_view data, mode_t) {
  int fd = sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto st = writeAll(fd, data, path);
  // Close runs even after a failed write, but its error counts only when the write itself
  // succeeded.
  if (sys::Close(fd) != 0 && st) return Fail(PathError("close", path, errno));
  return st;
}

// The mode is not used here either. The order is write, flush, close, rename: the contents are
// flushed before they take over the name, and a failure at any step removes the temporary file and
// leaves the old one under its name.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t) {
  auto tmp = CreateTemp(DirName(path), AtomicWriteTempPattern(path));
  if (!tmp) return Fail(tmp.error());
  auto cleanup = [&] {
    // The write already failed and the file goes; its close error adds nothing.
    (void)tmp->Close();
    sys::Unlink(tmp->path);
  };
  if (auto st = writeAll(tmp->fd, data, tmp->path); !st) {
    cleanup();
    return st;
  }
  if (sys::Fsync(tmp->fd) != 0) {
    // Saved first, since cleanup closes and unlinks and may change errno.
    int e = errno;
    cleanup();
    return Fail(PathError("sync", tmp->path, e));
  }
  // Close gives up fd even when it fails, so only the name is left to remove, without cleanup.
  if (auto st = tmp->Close(); !st) {
    sys::Unlink(tmp->path);
    return st;
  }
  if (sys::Rename(tmp->path, path) != 0) {
    int e = errno;
    sys::Unlink(tmp->path);
    return Fail(PathError("rename", path, e));
  }
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  // Follows links, so a link to a folder is enough. A failed Stat, for whatever reason, leads on
  // to the creation below, whose error is then the one reported.
  if (auto fi = Stat(path)) {
    if (fi->IsDir()) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // The recursion ends where DirName gives back its own argument or ".", as there is nothing above
  // left to make.
  if (parent != path && parent != ".") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // Another thread or process may have made the folder since the Stat above, so
  // ERROR_ALREADY_EXISTS is no failure.
  if (!CreateDirectoryW(win::ExtendedPath(path).c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(PathError("mkdir", path, win::ErrnoFromWin32(GetLastError())));
  }
  return Ok();
}

uint32_t ThisProcessID() { return static_cast<uint32_t>(GetCurrentProcessId()); }

Status RemoveFile(const std::string& path) {
  if (sys::Unlink(path) != 0) return Fail(PathError("remove", path, errno));
  return Ok();
}

Status RemoveAll(const std::string& path) {
  auto fi = Lstat(path);
  if (!fi) {
    // A path already gone is success. That also covers an entry that vanished between the listing
    // and this recursive call.
    const auto* d = fi.error().As<ErrnoDetail>();
    return d != nullptr && d->code == ENOENT ? Ok() : Fail(fi.error());
  }
  std::wstring w = win::ExtendedPath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    // Windows refuses to delete a read-only file, so the attribute goes first. The attrs variable
    // keeps its old value, which does no harm, as only its directory bit is tested later.
    SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  // Lstat reports a junction as a link, so IsDir is false and the contents of its target are not
  // touched.
  if (fi->IsDir()) {
    auto entries = ReadDir(path);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (auto s = RemoveAll(JoinPath(path, e.name)); !s) return s;
    }
  }
  // A link to a folder (junction) is removed as a folder, without its target.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!RemoveDirectoryW(w.c_str()))
      return Fail(PathError("remove", path, win::ErrnoFromWin32(GetLastError())));
    return Ok();
  }
  return RemoveFile(path);
}

Status TempFile::Close() {
  if (fd < 0) return Ok();
  int r = sys::Close(fd);
  // Cleared whatever the result, so a second Close cannot hit a number that has since been reused.
  fd = -1;
  if (r != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // Trailing slashes are trimmed but a drive root is kept: "C:/Temp/" becomes "C:/Temp", while
  // "C:/" has length 3 and stays.
  std::string d =
      n > 0 ? win::ToSlashPath(std::wstring_view(buf, n)) : std::string("C:/Windows/Temp");
  while (d.size() > 3 && d.back() == '/') d.pop_back();
  return d;
}

Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern) {
  // O_EXCL makes the open fail on a name already in use, so no existing file is taken over.
  return CreateTempWith(dir, pattern, "/\\",
                        [](const std::string& path) { return sys::Open(path, O_RDWR | O_CREAT | O_EXCL); });
}

bool WalkEntry::RegularSize(int64_t& size) const {
  // Goes through Info and so fills the cache. For children met in a walk the listing has filled it
  // already, and no file is opened.
  auto info = Info();
  if (!info || !info->IsRegular()) return false;
  size = info->size;
  return true;
}

Result<FileInfo> WalkEntry::Info() const {
  // Looks the entry up by its full path; dirfd plays no part here. A failed result is cached as
  // well and returned again.
  if (!cached) cached = Lstat(path);
  return *cached;
}

namespace {

struct Walker {
  const WalkFunc& fn;
  const ContextPtr& ctx;
  uint64_t visited = 0;
  std::optional<Error> ctxErr;

  bool cancelled() {
    // Asks ctx on every 256th entry, counted over the whole walk and not per folder; a null ctx is
    // never asked.
    if (!ctx || (++visited & 0xFF) != 0) return false;
    if (auto e = ctx->Err()) {
      ctxErr = *e;
      return true;
    }
    return false;
  }

  WalkAction walkDir(const WalkEntry& entry) {
    // The whole folder is read and its search handle closed before the first callback, so no
    // handle stays open while fn runs or the walk goes deeper. Each level keeps its list in memory
    // instead.
    auto list = listDir(entry.path);
    if (!list) {
      WalkAction a = fn(entry, &list.error());
      return a == WalkAction::SkipDir ? WalkAction::Continue : a;
    }
    for (auto& l : *list) {
      if (cancelled()) return WalkAction::Stop;
      WalkEntry child;
      // A root such as "C:/" already ends in a slash, giving "C:/a"; "C:/x" gets one added, giving
      // "C:/x/a".
      child.path =
          entry.path.ends_with('/') ? entry.path + l.entry.name : entry.path + "/" + l.entry.name;
      child.name = std::move(l.entry.name);
      child.type = l.entry.type;
      l.info.name = child.name;
      // Info will answer from the time of the listing, so a change made to the file since then
      // does not show.
      child.cached = Result<FileInfo>(std::move(l.info));
      WalkAction a = fn(child, nullptr);
      if (a == WalkAction::SkipAll || a == WalkAction::Stop) return a;
      if (child.type == FileType::Directory) {
        if (a == WalkAction::SkipDir) continue;
        WalkAction sub = walkDir(child);
        if (sub == WalkAction::SkipAll || sub == WalkAction::Stop) return sub;
      } else if (a == WalkAction::SkipDir) {
        break;
      }
    }
    return WalkAction::Continue;
  }
};

}  // namespace

Status WalkDir(const std::string& root, const WalkFunc& fn, const ContextPtr& ctx) {
  if (ctx) {
    // The walker first asks ctx at the 256th entry, so a ctx that has already ended must be caught
    // here.
    if (auto e = ctx->Err()) return Fail(*e);
  }
  WalkEntry rootEntry;
  rootEntry.path = root;
  rootEntry.name = BaseName(root);
  auto info = rootEntry.Info();
  if (!info) {
    WalkAction a = fn(rootEntry, &info.error());
    return a == WalkAction::Stop ? Status(Fail(kWalkStopped)) : Ok();
  }
  rootEntry.type = info->type;
  WalkAction a = fn(rootEntry, nullptr);
  if (a == WalkAction::Stop) return Fail(kWalkStopped);
  // A root that is itself a link has type Symlink, so it is reported once and not entered.
  if (a == WalkAction::SkipAll || a == WalkAction::SkipDir || !info->IsDir()) return Ok();
  Walker w{fn, ctx, 0, std::nullopt};
  a = w.walkDir(rootEntry);
  // Tested before Stop because cancelled() ends the walk with Stop too, and ctx's own error would
  // otherwise be replaced by kWalkStopped.
  if (w.ctxErr) return Fail(*w.ctxErr);
  if (a == WalkAction::Stop) return Fail(kWalkStopped);
  return Ok();
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  auto list = listDir(path);
  if (!list) return Fail(list.error());
  std::vector<DirEntry> out;
  out.reserve(list->size());
  for (auto& l : *list) out.push_back(std::move(l.entry));
  return out;
}

}  // namespace orlank::core
