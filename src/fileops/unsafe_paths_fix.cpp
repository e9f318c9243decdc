/*
 * Turns a list of unsafe names into rename proposals and later carries such proposals out on disk.
 * Proposing sorts the entries deepest first, cleans each name and looks for a free one. A
 * Placement, shared across the run, remembers the names given out and the folder listings already
 * read. Applying is a separate call that keeps nothing from the proposing one: it checks the whole
 * list again from its paths alone, then renames in list order. The list has to keep its
 * deepest-first order, because each path still uses the old names of the folders above it. Windows
 * and POSIX have separate rename routines, which both report errno values.
 */
#include "fileops/unsafe_paths_fix.h"

#ifdef _WIN32
#include <windows.h>

#include "core/winapi.h"
#else
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#endif

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/sysio.h"
#include "core/utf8.h"

namespace orlank::fileops {
namespace {

#ifdef _WIN32
// The lower case of one rune by the system's invariant rules.
char32_t lowerRune(char32_t r) {
  // The system call works on UTF-16 text, so the rune goes to a wide string and back. The length
  // passed is that of the string, not 1, because a rune above U+FFFF takes two units.
  std::string one;
  core::AppendRune(one, r);
  std::wstring w = core::win::Widen(one);
  CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
  std::string back = core::win::Narrow(w);
  return core::DecodeRune(back).first;
}
#else
// Created on first use and kept for the life of the process. The result is null when the C library
// has no such locale, and FoldName then folds ASCII letters only. A locale object of its own keeps
// the folding independent of the process-wide setting.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
#endif

// Counts separators, so an entry directly in the root has depth 0 and "a/b/c" has depth 2.
size_t depthOf(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

// Splits "a/b/c" into its elements; nullopt when an element is empty, "." or
// "..", or the path is absolute: such a path could name something outside the
// folder it claims to be in. A NUL byte (possible in JSON text) would cut the
// name short at the system call, so it is refused too.
std::optional<std::vector<std::string>> cleanElements(const std::string& p) {
  if (p.empty() || core::IsAbs(p) || p.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts = core::Split(p, "/");
  for (const auto& e : parts) {
    if (e.empty() || e == "." || e == "..") return std::nullopt;
  }
  return parts;
}

// Returns the reason a proposal is refused, or nullopt when it may run. Only the two paths are
// judged; oldName and newName play no part in applying.
std::optional<std::string> proposalProblem(const RenameProposal& p) {
  if (core::IsAbs(p.oldPath) || core::IsAbs(p.newPath)) return "path is absolute";
  auto oldParts = cleanElements(p.oldPath);
  auto newParts = cleanElements(p.newPath);
  if (!oldParts || !newParts) return "path must be relative, without empty, \".\" or \"..\" elements or NUL bytes";
  // The sizes are compared first, so std::equal cannot run past the end of newParts. Only the last
  // element may differ: "a/b." to "a/b" passes, "a/b." to "c/b" is refused, and so is "a/b." to
  // "b".
  if (oldParts->size() != newParts->size() ||
      !std::equal(oldParts->begin(), oldParts->end() - 1, newParts->begin())) {
    return "new path must be the old path's folder plus one name";
  }
  return std::nullopt;
}

// Renames old to new inside one folder without ever replacing an entry. Where
// the file system lacks RENAME_NOREPLACE (some network file systems), a file
// is hard-linked under the new name and unlinked (link fails when the name is
// taken), and a folder is moved onto an empty folder made for it (mkdir fails
// when the name is taken; rename only replaces that empty folder, and fails if
// something was put into it meanwhile). Returns 0 or an errno.
#ifdef _WIN32
// Windows: each folder on the way must be a plain folder (never a link or
// junction), then MoveFileExW without MOVEFILE_REPLACE_EXISTING renames
// without ever replacing an entry. Returns 0 or an errno.
int renameOne(const std::string& absRoot, const std::vector<std::string>& oldParts,
              const std::vector<std::string>& newParts) {
  std::string dir = absRoot;
  for (size_t i = 0; i + 1 < oldParts.size(); ++i) {
    dir = core::JoinPath(dir, oldParts[i]);
    auto fi = core::Lstat(dir);
    if (!fi) {
      const auto* e = fi.error().As<core::ErrnoDetail>();
      // Callers read 0 as success, so an error that carries no errno still has to become a
      // non-zero value.
      return e != nullptr ? e->code : EIO;
    }
    if (fi->type == core::FileType::Symlink) return ELOOP;
    if (!fi->IsDir()) return ENOTDIR;
  }
  std::string from = core::JoinPath(dir, oldParts.back());
  std::string to = core::JoinPath(dir, newParts.back());
  // An entry that is itself a link is refused here, whereas the POSIX routine renames the link. If
  // the entry cannot be queried, the move below runs anyway and reports the error.
  if (auto fi = core::Lstat(from); fi && fi->type == core::FileType::Symlink) return ELOOP;
  if (!MoveFileExW(core::win::ExtendedPath(from).c_str(), core::win::ExtendedPath(to).c_str(), 0)) {
    return core::win::ErrnoFromWin32(GetLastError());
  }
  return 0;
}
#else
int renameNoReplace(int dirfd, const std::string& oldName, const std::string& newName) {
  if (::renameat2(dirfd, oldName.c_str(), dirfd, newName.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only the errors that mean the flag or the call is unsupported lead to the fallback. Others,
  // such as EEXIST for a taken name, are the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  struct stat st;
  // Without following links, a link to a folder counts as a non-folder and takes the hard-link
  // branch below, where linkat with flags 0 links the link itself and not its target.
  if (::fstatat(dirfd, oldName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(dirfd, newName.c_str(), 0700) != 0) return errno;
    if (::renameat(dirfd, oldName.c_str(), dirfd, newName.c_str()) != 0) {
      // Saved first, because the cleanup call may overwrite errno. The cleanup removes the
      // placeholder folder only while it is empty.
      int e = errno;
      ::unlinkat(dirfd, newName.c_str(), AT_REMOVEDIR);
      return e;
    }
    return 0;
  }
  if (::linkat(dirfd, oldName.c_str(), dirfd, newName.c_str(), 0) != 0) return errno;
  if (::unlinkat(dirfd, oldName.c_str(), 0) != 0) {
    // The old name could not be removed, so the new link is taken away again; otherwise the file
    // would stay visible under both names.
    int e = errno;
    ::unlinkat(dirfd, newName.c_str(), 0);
    return e;
  }
  return 0;
}

// Opens the folder holding the entry at `parts` below rootfd, one element at a
// time and never through a link, so a proposal cannot reach outside the root.
// Returns a descriptor or -errno.
int openParent(int rootfd, const std::vector<std::string>& parts) {
  core::ScopedFd fd(::dup(rootfd));
  if (!fd.Valid()) return -errno;
  // Stops before the last element, which is the entry to rename. For an entry directly in the root
  // the loop does not run, and the duplicate of rootfd is returned.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(fd.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    fd.Reset(next);
  }
  // Ownership passes to the caller, which has to close the descriptor.
  return fd.Release();
}
#endif

}  // namespace

std::string FoldName(std::string_view name) {
#ifdef _WIN32
  // Stands in for the locale so that both platforms share the shape of the branches below.
  const bool loc = true;
#else
  locale_t loc = utf8Locale();
#endif
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    auto [r, n] = core::DecodeRune(name);
    // A decoded length of 1 marks an invalid byte; a genuine U+FFFD in the name takes three bytes
    // and is handled as an ordinary character. Keeping the raw byte stops names with different
    // invalid bytes from folding to the same text.
    if (r == core::kRuneError && n == 1) {
      out += name.front();  // keep invalid bytes as they are
    } else if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r);
#ifdef _WIN32
    } else if (loc) {
      core::AppendRune(out, lowerRune(r));
#else
    } else if (loc != static_cast<locale_t>(nullptr)) {
      core::AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
#endif
    } else {
      out.append(name.substr(0, n));
    }
    name.remove_prefix(n);
  }
  return out;
}

std::string AppendSuffix(std::string_view name, int n) {
  size_t dot = name.rfind('.');
  // A dot with a separator after it belongs to a folder, not to an extension: "a.b/c" with 2 gives
  // "a.b/c (2)", not "a (2).b/c".
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) != std::string_view::npos) {
    dot = std::string_view::npos;
  }
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return fmt::format("{} ({}){}", base, n, ext);
}

core::Result<std::string> DeduplicateName(const std::string& cleaned, const std::string& absFolder,
                                          Placement& placed, const std::string& folderKey) {
  std::string candidate = cleaned;
  for (int counter = 2;; ++counter) {
    std::string lower = FoldName(candidate);
    // Names promised earlier in this run are not on disk yet, so the disk checks below could not
    // find them.
    bool taken = placed.given[folderKey].contains(lower);
    if (!taken) {
      std::string full = core::JoinPath(absFolder, candidate);
      auto info = core::Lstat(full);
      if (info) {
        taken = true;
      } else {
        const auto* en = info.error().As<core::ErrnoDetail>();
        // Only ENOENT proves that the name is free. With another error the answer is unknown, so
        // the search ends instead of proposing a name that may be taken.
        if (en == nullptr || en->code != ENOENT) {
          return core::Fail(core::Wrap(fmt::format("failed to stat {}", core::Quote(full)), info.error()));
        }
        // The exact name is free; the target would still see a clash with a
        // name that differs only in letter case.
        auto it = placed.onDisk.find(folderKey);
        // The listing is read on the first miss and reused for later entries of the same folder,
        // so a Placement should not outlive the run it was made for. A folder that does not exist
        // is stored as an empty set.
        if (it == placed.onDisk.end()) {
          std::set<std::string> names;
          auto list = core::ReadDir(absFolder);
          if (list) {
            for (const auto& e : *list) names.insert(FoldName(e.name));
          } else if (const auto* le = list.error().As<core::ErrnoDetail>(); le == nullptr || le->code != ENOENT) {
            return core::Fail(core::Wrap(fmt::format("failed to stat {}", core::Quote(full)), list.error()));
          }
          it = placed.onDisk.emplace(folderKey, std::move(names)).first;
        }
        taken = it->second.contains(lower);
      }
    }
    if (!taken) return candidate;
    // Built from the cleaned name, not from the last candidate, so the third try is "report
    // (3).pdf" and not "report (2) (3).pdf".
    candidate = AppendSuffix(cleaned, counter);
  }
}

core::Result<std::vector<RenameProposal>> ProposeRenames(const std::string& root,
                                                         const std::vector<UnsafePath>& unsafe) {
  auto absRoot = core::AbsPath(root);
  if (!absRoot) return core::Fail(core::Wrap("failed to resolve root", absRoot.error()));

  std::vector<UnsafePath> sorted = unsafe;
  // The depth decides first, so "docs./note." comes before "docs.". Renaming the folder first
  // would leave the path of the note pointing at a folder that no longer exists. Equal depths go
  // in descending path order, which makes the result independent of the input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const UnsafePath& a, const UnsafePath& b) {
    size_t da = depthOf(a.path), db = depthOf(b.path);
    if (da != db) return da > db;
    return a.path > b.path;
  });

  Placement placed;
  std::vector<RenameProposal> out;
  out.reserve(sorted.size());
  for (const auto& u : sorted) {
    size_t slash = u.path.rfind('/');
    std::string oldName = slash == std::string::npos ? u.path : u.path.substr(slash + 1);
    std::string folderKey = slash == std::string::npos ? "" : u.path.substr(0, slash);
    std::string cleaned = CleanName(oldName);
    auto name = DeduplicateName(cleaned, core::JoinPath(*absRoot, folderKey), placed, folderKey);
    if (!name) {
      return core::Fail(core::Wrap(
          fmt::format("failed to deduplicate name {} in {}", core::Quote(cleaned), core::Quote(folderKey)),
          name.error()));
    }
    // Recorded in folded form for the entries that follow. With "x." and "x " in one folder and no
    // "x" on disk, "x." sorts first and gets "x", then "x " cleans to the same name and gets "x
    // (2)".
    placed.given[folderKey].insert(FoldName(*name));
    // The folder part keeps its old name even if that folder has a proposal of its own, since its
    // turn comes later.
    std::string newPath = folderKey.empty() ? *name : folderKey + "/" + *name;
    out.push_back(RenameProposal{u.path, std::move(newPath), std::move(oldName), std::move(*name)});
  }
  return out;
}

core::Status ApplyRenames(const std::string& root, const std::vector<RenameProposal>& proposals) {
  auto absRoot = core::AbsPath(root);
  if (!absRoot) return core::Fail(core::Wrap("failed to resolve root", absRoot.error()));
  // The whole list is checked before the first rename, so a bad proposal at the end cannot leave
  // the earlier ones done. The rename loops below also dereference the results of cleanElements
  // without a test, which relies on this pass.
  for (const auto& p : proposals) {
    if (auto why = proposalProblem(p)) {
      return core::Failf("invalid rename proposal {} to {}: {}", core::Quote(p.oldPath), core::Quote(p.newPath),
                         *why);
    }
  }
  if (proposals.empty()) return core::Ok();

#ifdef _WIN32
  for (const auto& p : proposals) {
    int e = renameOne(*absRoot, *cleanElements(p.oldPath), *cleanElements(p.newPath));
    if (e != 0) {
      return core::Fail(core::Wrap(
          fmt::format("failed to rename {} to {}", core::Quote(p.oldPath), core::Quote(p.newPath)),
          core::PathError("rename", core::JoinPath(*absRoot, p.oldPath) + " " + core::JoinPath(*absRoot, p.newPath),
                          e)));
    }
  }
  return core::Ok();
#else
  core::ScopedFd rootfd(::open(absRoot->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.Valid()) {
    int e = errno;
    // The root is opened once for the whole list, so a failure here is reported under the first
    // proposal. The list is known not to be empty at this point.
    const auto& p = proposals.front();
    return core::Fail(core::Wrap(fmt::format("failed to rename {} to {}", core::Quote(p.oldPath), core::Quote(p.newPath)),
                                 core::PathError("open", *absRoot, e)));
  }
  core::Status result = core::Ok();
  for (const auto& p : proposals) {
    auto oldParts = *cleanElements(p.oldPath);
    auto newParts = *cleanElements(p.newPath);
    int e = 0;
    core::ScopedFd dirfd(openParent(rootfd.Get(), oldParts));
    if (!dirfd.Valid()) {
      // openParent hands back a negative errno in place of a descriptor, so negating the released
      // value restores the error code.
      e = -dirfd.Release();
    } else {
      e = renameNoReplace(dirfd.Get(), oldParts.back(), newParts.back());
    }
    if (e != 0) {
      result = core::Fail(core::Wrap(
          fmt::format("failed to rename {} to {}", core::Quote(p.oldPath), core::Quote(p.newPath)),
          core::PathError("rename", core::JoinPath(*absRoot, p.oldPath) + " " + core::JoinPath(*absRoot, p.newPath),
                          e)));
      break;
    }
  }
  return result;
#endif
}

core::Json ToJSON(const RenameProposal& p) {
  core::Json j = core::Json::object();
  j["oldPath"] = p.oldPath;
  j["newPath"] = p.newPath;
  j["oldName"] = p.oldName;
  j["newName"] = p.newName;
  return j;
}

// An empty list becomes an empty array, not null.
core::Json RenameProposalsToJSON(const std::vector<RenameProposal>& list) {
  core::Json a = core::Json::array();
  for (const auto& p : list) a.push_back(ToJSON(p));
  return a;
}

core::Result<std::vector<RenameProposal>> ParseRenameProposals(const core::Json& v) {
  std::vector<RenameProposal> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return core::Fail("rename proposals: expected an array");
  for (const auto& item : v) {
    if (!item.is_object()) return core::Fail("rename proposals: expected an object");
    RenameProposal p;
    for (auto [key, field] : {std::pair{"oldPath", &p.oldPath}, std::pair{"newPath", &p.newPath},
                              std::pair{"oldName", &p.oldName}, std::pair{"newName", &p.newName}}) {
      auto it = item.find(key);
      // A missing or null key leaves the field empty. ApplyRenames later refuses a proposal whose
      // oldPath or newPath is empty.
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return core::Failf("rename proposals: {} must be a string", key);
      *field = it->get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace orlank::fileops

namespace orlank::fileops {

void to_json(core::Json& j, const RenameProposal& p) { j = ToJSON(p); }
void from_json(const core::Json& j, RenameProposal& p) {
  // Wrapping the value in a one-element array reuses the list parser and its checks. On success
  // the result holds exactly one proposal, so front() is valid; a null value fails as a
  // non-object.
  auto parsed = ParseRenameProposals(core::Json::array({j}));
  if (!parsed) throw core::Json::type_error::create(302, parsed.error().Message(), &j);
  p = std::move(parsed->front());
}

}  // namespace orlank::fileops
