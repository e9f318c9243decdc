/*
 * Decides whether a file may enter a part and writes it there. addFileToZip first refuses names
 * the cloud cannot hold, then asks TwinScope whether the name could meet another one, and only in
 * that case consults EntryNames. PackFile does the read, and a name at risk is recorded once its
 * file is in. The scope and the name table keep their state from one file to the next, so later
 * files are judged against earlier ones.
 */
#include "agent/pack_entry.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "agent/file_stream.h"
#include "core/fs.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "fileops/unsafe_paths.h"
#include "fileops/unsafe_paths_fix.h"
#include "logging/manager.h"
#include "zipwriter/precompressed.h"

namespace orlank::agent {
namespace {

// Must be a power of two: slots are picked with size - 1 as a bit mask, and grow only ever doubles
// the size.
constexpr size_t kFirstSlots = 1024;

std::atomic<PackReadHook> packReadHook{nullptr};

}  // namespace

// The first bad element from the left decides the reason, so with a bad folder and a bad file name
// the folder is reported. An element's encoding is tested before its other rules.
std::string UnsafeEntryReason(std::string_view relPath) {
  const auto elements = core::Split(relPath, "/");
  for (size_t i = 0; i < elements.size(); ++i) {
    const bool file = i + 1 == elements.size();
    const std::string& el = elements[i];
    if (!core::ValidUTF8(el)) return file ? kReasonFileNotUTF8 : kReasonFolderNotUTF8;
    if (std::string why = fileops::UnsafeNameReason(el); !why.empty()) {
      return (file ? kPrefixUnsafeFile : kPrefixUnsafeFolder) + why;
    }
  }
  return "";
}

// Folding happens here, so Contains and Add agree on letter case. Zero marks a free slot, so a
// hash of 0 is stored as 1.
uint64_t EntryNames::key(std::string_view name) {
  const uint64_t h = std::hash<std::string>{}(fileops::FoldName(name));
  return h == 0 ? 1 : h;
}

bool EntryNames::Contains(std::string_view name) const {
  if (slots_.empty()) return false;
  const uint64_t k = key(name);
  const size_t mask = slots_.size() - 1;
  // Linear probing that wraps at the end: with 1024 slots, a key of 2047 starts at slot 1023 and
  // goes on at slot 0. It terminates because the table is never more than half full.
  for (size_t i = k & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return false;
    if (slots_[i] == k) return true;
  }
}

void EntryNames::Add(std::string_view name) {
  // Covers the empty table as well (2 > 0). With 1024 slots, the 513th name triggers growth, since
  // 513 * 2 = 1026.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const uint64_t k = key(name);
  const size_t mask = slots_.size() - 1;
  for (size_t i = k & mask;; i = (i + 1) & mask) {
    if (slots_[i] == k) return;
    if (slots_[i] == 0) {
      slots_[i] = k;
      ++used_;
      return;
    }
  }
}

void EntryNames::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  // The mask has changed, so each key needs a new place. The old keys are all different, so
  // finding a free slot is enough, and used_ stays as it was.
  for (uint64_t k : old) {
    if (k == 0) continue;
    size_t i = k & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = k;
  }
}

void TwinScope::list(size_t depth, const std::string& dir) {
  Level& l = levels_[depth];
  // Set before the read, so a folder that cannot be listed is not tried again for each of its
  // files.
  l.listed = true;
  auto entries = core::ReadDir(dir);
  if (!entries) {
    l.all = true;
    return;
  }
  std::vector<std::string> folded;
  folded.reserve(entries->size());
  for (const auto& e : *entries) folded.push_back(fileops::FoldName(e.name));
  std::sort(folded.begin(), folded.end());
  for (size_t i = 1; i < folded.size(); ++i) {
    // Sorting puts equal names side by side. The check against back() records a name once even
    // when three entries share it, and the result stays sorted for the binary search in AtRisk.
    if (folded[i] == folded[i - 1] && (l.twins.empty() || l.twins.back() != folded[i])) l.twins.push_back(folded[i]);
  }
}

bool TwinScope::AtRisk(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return true;  // not below the root
  if (levels_.empty()) levels_.push_back(Level{});
  std::string dir = root_;
  size_t depth = 0;
  bool risk = false;
  for (size_t at = 0;;) {
    const size_t slash = rel.find('/', at);
    const std::string_view el = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    Level& l = levels_[depth];
    if (!l.listed) list(depth, dir);
    const Level& cur = levels_[depth];
    if (cur.all) return true;
    if (!cur.twins.empty() && std::binary_search(cur.twins.begin(), cur.twins.end(), fileops::FoldName(el))) risk = true;
    if (slash == std::string_view::npos) return risk;
    dir += '/';
    dir += el;
    ++depth;
    // The same element keeps its cached listing. A different one drops this level and those below
    // it: going from a/b/1 to a/c/2 keeps the root and a, discards b and lists c. Comparing one
    // element is enough because a changed parent has already removed its children.
    if (levels_.size() <= depth || levels_[depth].name != el) {
      levels_.resize(depth);
      levels_.emplace_back().name = el;
    }
    at = slash + 1;
  }
}

void SetPackReadHook(PackReadHook hook) { packReadHook.store(hook); }

core::Status PackFile(zipwriter::Writer& w, std::string_view name, const std::string& path, zipwriter::Method method,
                      const zipwriter::ProgressFunc& progress) {
  for (int read = 1;; ++read) {
    bool hooked = false;
    auto each = [&](uint64_t bytes) {
      if (!hooked) {
        hooked = true;
        if (PackReadHook hook = packReadHook.load()) hook(path, read);
      }
      if (progress) progress(bytes);
    };
    auto st = w.AddFile(name, path, method, each);
    // Only a Changed error goes round the loop again; success and other failures return at once.
    if (st || st.error().As<zipwriter::Changed>() == nullptr) return st;
    if (read == 2) return core::Fail(core::Error(kReasonChanged).WithDetail(zipwriter::SkipFile{path, kReasonChanged}));
    logging::ManagerLogger().Info("file changed while it was read, reading it again",
                                  {{"path", core::EscapeInvalidUTF8(path)}});
  }
}

// ---- the part builder's side ---------------------------------------------------

void StreamingChunkBuilder::SetOnSkip(SkipFunc f) {
  // Wrapping an empty function would give a non-empty onSkip_ that throws when called.
  if (!f) {
    onSkip_ = nullptr;
    return;
  }
  // Skip records become JSON: a name that is only bytes is shown with those
  // bytes escaped, so it stays one name of its own.
  onSkip_ = [f = std::move(f)](const std::string& rel, const std::string& reason) {
    f(core::EscapeInvalidUTF8(rel), reason);
  };
}

core::Status StreamingChunkBuilder::addFileToZip(void* w, const FileEntry& e, int64_t packedBefore, int64_t total,
                                                 const ChunkProgressFunc& progress) {
  auto* writer = static_cast<zipwriter::Writer*>(w);
  const std::string rel = relPath(e.path);
  // A name that would come out as another name, or as one already written,
  // is never packed.
  std::string refused = UnsafeEntryReason(rel);
  // A refused name never reaches the twin check, so its folders are not listed on its account.
  const bool mayMeet = refused.empty() && twins_.AtRisk(rel);
  if (mayMeet && names_.Contains(rel)) refused = kReasonSameName;
  if (!refused.empty()) return core::Fail(core::Error(refused).WithDetail(zipwriter::SkipFile{e.path, refused}));

  std::string name = folderName_ + "/" + rel;
  std::replace(name.begin(), name.end(), '\\', '/');  // only the client folder's name can hold one now
  const auto method = zipwriter::IsPreCompressed(e.path) ? zipwriter::Method::Stored : zipwriter::Method::Deflated;
  zipwriter::ProgressFunc each;
  if (progress) {
    // Turns one file's count into the part's: 1000 bytes packed before and 250 of this file report
    // 1250.
    each = [&](uint64_t b) { progress(packedBefore + static_cast<int64_t>(b), total, ""); };
  }
  auto st = PackFile(*writer, name, e.path, method, each);
  // A file that is gone or unreadable because the source drive went away is
  // no skip: the folder is migrated again once the drive is back.
  if (!st && !IsSourceReachable(FolderPath())) return core::Fail(SourceUnreachableError(FolderPath()));
  // Recorded only after success, so a skipped Report.pdf does not keep report.pdf out.
  if (st && mayMeet) names_.Add(rel);
  return st;
}

}  // namespace orlank::agent
