/*
 * Lists the files below one unit's folder with their digests, then matches what arrived against
 * such a listing. Both list functions share one walk and differ in the digest and in the filter
 * that sends files to the ignored list. The tally needs a finished listing: it indexes the listed
 * files by a key, credits a received file to at most one of them, and sorts entries that got none
 * into missing or skipped. The verdict, the summary and the JSON are derived from the lists this
 * leaves.
 */
#include "devservice/accounting.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "devservice/crypto.h"
#include "devservice/manifest_check.h"

namespace orlank::devservice {
namespace {

constexpr size_t kReadBlock = 256 * 1024;

enum class Digest { CRC32, SHA256 };

core::Result<std::string> digestOf(const std::string& path, Digest kind) {
  // O_NOFOLLOW makes open fail when the last path element is a symbolic link, so a file replaced
  // by a link after the walk is reported as an error instead of being read through it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::Fail(core::Wrap("open " + path, core::ErrnoError(errno)));
  std::vector<unsigned char> buf(kReadBlock);
  uLong crc = crc32(0L, Z_NULL, 0);
  SHA256Stream sha;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return core::Fail(core::Wrap("read " + path, core::ErrnoError(e)));
    }
    if (n == 0) break;
    if (kind == Digest::CRC32) crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    else sha.Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // The padding keeps leading zeros, which matter because TallyUnit compares digests as strings;
  // an empty file gives 00000000.
  if (kind == Digest::CRC32) return fmt::format("{:08x}", static_cast<uint32_t>(crc));
  return sha.FinishHex();
}

// Walks root/unit; keep(rel, size) decides whether a regular file is listed
// (true) or ignored (false).
template <class Keep>
core::Result<UnitListing> listUnit(const std::string& root, const std::string& unit, Digest kind, Keep keep) {
  const std::string dir = core::JoinPath(root, unit);
  auto info = core::Stat(dir);
  if (!info || !info->IsDir()) return core::Failf("{} is not a folder", dir);
  UnitListing out;
  // The callback can only return an action, so its error is carried out here and looked at before
  // the walk's own status.
  core::Status failed;
  auto st = core::WalkDir(dir, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr) {
      failed = core::Fail(*err);
      return core::WalkAction::Stop;
    }
    // The unit folder itself must not go through the name test, or a unit whose name begins with a
    // dot would be left out whole.
    if (e.path == dir) return core::WalkAction::Continue;
    if (NeverMigrated(e.name)) {
      return e.type == core::FileType::Directory ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    }
    if (e.type == core::FileType::Directory) return core::WalkAction::Continue;
    auto fi = e.Info();
    if (!fi) {
      failed = core::Fail(fi.error());
      return core::WalkAction::Stop;
    }
    if (!fi->IsRegular()) return core::WalkAction::Continue;
    std::string rel = e.path.substr(dir.size() + 1);
    if (!keep(rel, fi->size)) {
      out.ignored.push_back(std::move(rel));
      return core::WalkAction::Continue;
    }
    SourceFile f{rel, fi->size, ""};
    // A file of exactly the limit is still digested; a larger one keeps the empty digest but stays
    // listed, so it counts as expected.
    if (fi->size <= kMaxFileSize) {
      auto d = digestOf(e.path, kind);
      if (!d) {
        failed = core::Fail(d.error());
        return core::WalkAction::Stop;
      }
      f.digest = std::move(*d);
    }
    out.files.push_back(std::move(f));
    return core::WalkAction::Continue;
  });
  if (!failed) return core::Fail(failed.error());
  if (!st) return core::Fail(st.error());
  return out;
}

std::string lastElement(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

core::Json capped(const std::vector<std::string>& v) {
  core::Json a = core::Json::array();
  for (size_t i = 0; i < v.size() && i < kMaxTallyPaths; ++i) a.push_back(v[i]);
  return a;
}

}  // namespace

bool NeverMigrated(std::string_view name) {
  const std::string lower = core::ToLowerASCII(name);
  return core::HasPrefix(lower, ".") || lower == "desktop.ini" || core::HasSuffix(lower, ".svdata");
}

core::Result<UnitListing> ListClientFolder(const std::string& root, const std::string& unit) {
  return listUnit(root, unit, Digest::CRC32, [](const std::string&, int64_t) { return true; });
}

core::Result<UnitListing> ListDrawer(const std::string& root, const std::string& drawer) {
  // An empty Scan.CCI or a notes.txt lands in ignored without being read, because listUnit asks
  // this filter before it computes a digest.
  return listUnit(root, drawer, Digest::SHA256, [](const std::string& rel, int64_t size) {
    std::string ext = core::ToLowerASCII(core::Ext(lastElement(rel)));
    return size > 0 && (ext == ".cci" || ext == ".ccd");
  });
}

bool Tally::Clean() const {
  // Skipped and ignored files do not count against a unit. Problem reads the same four lists, so a
  // change here has to be made there too.
  return missing.empty() && duplicated.empty() && mismatched.empty() && unexpected.empty();
}

std::string Tally::Problem() const {
  std::vector<std::string> parts;
  auto add = [&](const std::vector<std::string>& v, const char* what) {
    if (!v.empty()) parts.push_back(fmt::format("{} {} ({})", v.size(), what, core::Quote(v.front())));
  };
  add(missing, "missing");
  add(duplicated, "duplicated");
  add(mismatched, "mismatched");
  add(unexpected, "unexpected");
  return core::Join(parts, ", ");
}

core::Json Tally::ToJSON() const {
  core::Json j{{"expected", expected}, {"received", received}};
  auto put = [&](const char* key, const std::vector<std::string>& v) {
    // The count is the full size even when the paths are capped: 250 missing files give 250 here
    // and 100 names.
    j[key] = static_cast<int64_t>(v.size());
    j[std::string(key) + "_paths"] = capped(v);
  };
  put("missing", missing);
  put("duplicated", duplicated);
  put("skipped", skipped);
  put("mismatched", mismatched);
  put("unexpected", unexpected);
  put("ignored", ignored);
  j["clean"] = Clean();
  return j;
}

Tally TallyUnit(const std::string& unit, const UnitListing& listing, const std::set<std::string>& declaredSkips,
                const std::vector<ReceivedFile>& received, MatchBy by) {
  Tally t;
  t.expected = static_cast<int64_t>(listing.files.size());
  t.ignored = listing.ignored;
  std::vector<int> arrivals(listing.files.size(), 0);
  // Listing indexes by the key a received file is matched on.
  std::multimap<std::string, size_t> byKey;
  for (size_t i = 0; i < listing.files.size(); ++i)
    byKey.emplace(by == MatchBy::UnitPath ? listing.files[i].path : lastElement(listing.files[i].path), i);
  // The slash keeps unit acme from claiming acme2/x.
  const std::string prefix = unit + "/";
  for (const auto& r : received) {
    std::string key = r.name;
    if (by == MatchBy::UnitPath) {
      if (!core::HasPrefix(key, prefix)) {
        t.unexpected.push_back(r.name);
        continue;
      }
      key = key.substr(prefix.size());
    }
    auto [lo, hi] = byKey.equal_range(key);
    if (lo == hi) {
      t.unexpected.push_back(r.name);
      continue;
    }
    // Same name in several subfolders (dms): the first intact candidate not
    // yet received, else one already received (a second copy).
    std::optional<size_t> fresh, again;
    for (auto it = lo; it != hi; ++it) {
      const SourceFile& f = listing.files[it->second];
      if (f.size != r.size || f.digest != r.digest) continue;
      if (arrivals[it->second] == 0 && !fresh) fresh = it->second;
      if (arrivals[it->second] > 0 && !again) again = it->second;
    }
    // Say a/x.cci and b/x.cci are identical and x.cci arrives four times by file name: the first
    // two fill a and b, so received is 2; the third raises a from 1 to 2 and lists it as
    // duplicated; the fourth raises it to 3 and adds nothing.
    if (fresh) {
      ++arrivals[*fresh];
      ++t.received;
    } else if (again) {
      if (arrivals[*again]++ == 1) t.duplicated.push_back(listing.files[*again].path);
    } else {
      // No arrival is counted, so a damaged file also shows up as missing, or as skipped if
      // declared, unless an intact copy comes too.
      t.mismatched.push_back(r.name);
    }
  }
  for (size_t i = 0; i < listing.files.size(); ++i) {
    // A declared skip that arrived intact counts as received and is not reported as skipped.
    if (arrivals[i] > 0) continue;
    const std::string& p = listing.files[i].path;
    if (declaredSkips.contains(p)) t.skipped.push_back(p);
    else t.missing.push_back(p);
  }
  return t;
}

}  // namespace orlank::devservice
