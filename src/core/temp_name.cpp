/*
 * Creates uniquely named temporary files and clears away those that other processes left behind.
 * AtomicWriteTempPattern and RemoveAtomicWriteLeftovers are two sides of one name format: the
 * first builds it, the second parses it back to find the process id. A change to the format must
 * be made in both, or leftovers are no longer recognised.
 */
#include "core/temp_name.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <string_view>

#include "core/path.h"
#include "core/write_leftovers.h"

namespace orlank::core {

Result<TempFile> CreateTempWith(std::string_view dir, std::string_view pattern, std::string_view separators,
                                const std::function<int(const std::string& path)>& create) {
  const std::string d = dir.empty() ? TempDir() : std::string(dir);
  if (pattern.find_first_of(separators) != std::string_view::npos) {
    return Fail(Errorf("pattern contains path separator"));
  }
  // Only the last star counts: "a*b*.txt" gives prefix "a*b" and suffix ".txt".
  const size_t star = pattern.rfind('*');
  const std::string prefix(star == std::string_view::npos ? pattern : pattern.substr(0, star));
  const std::string suffix(star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1));
  thread_local std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The cast keeps the number within 0 to 4294967295, plain digits that isNumber accepts later.
    std::string path = JoinPath(d, prefix + std::to_string(static_cast<uint32_t>(rng())) + suffix);
    const int fd = create(path);
    if (fd >= 0) return TempFile{path, fd};
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  return Fail(Errorf("createtemp {}: too many attempts", d));
}

namespace {
// What stands between a record's name and the numbers in its temporary file's name.
constexpr std::string_view kAtomicTempMark = ".tmp-";

bool isMissing(const Error& e) {
  const auto* en = e.As<ErrnoDetail>();
  return en != nullptr && en->code == ENOENT;
}

bool isNumber(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; }
}  // namespace

// For a record "rec.json" and process 4321 the pattern is ".rec.json.tmp-4321-*".
std::string AtomicWriteTempPattern(const std::string& path) {
  return "." + BaseName(path) + std::string(kAtomicTempMark) + std::to_string(ThisProcessID()) + "-*";
}

Status RemoveAtomicWriteLeftovers(const std::string& dir) {
  auto entries = ReadDir(dir);
  // A directory that does not exist holds no leftovers, so that is success.
  if (!entries) return isMissing(entries.error()) ? Ok() : Fail(entries.error());
  const std::string own = std::to_string(ThisProcessID());
  for (const auto& e : *entries) {
    // Searched from the end, because the record's own name may contain the mark. In
    // ".rec.json.tmp-4321-77" it is found at 9, leaving "4321-77". A mark below 2 would mean no
    // record name after the leading dot.
    const size_t mark = e.name.rfind(kAtomicTempMark);
    if (e.type != FileType::Regular || !e.name.starts_with('.') || mark == std::string::npos || mark < 2) continue;
    // "<pid>-<n>" after the mark.
    const std::string_view rest = std::string_view(e.name).substr(mark + kAtomicTempMark.size());
    const size_t dash = rest.find('-');
    if (dash == rest.npos) continue;
    const std::string_view pid = rest.substr(0, dash);
    // Files with this process's id are kept, since one of its writes may still be using them.
    if (!isNumber(pid) || !isNumber(rest.substr(dash + 1)) || pid == own) continue;
    // A file gone meanwhile is no failure.
    if (auto st = RemoveFile(JoinPath(dir, e.name)); !st && !isMissing(st.error())) return st;
  }
  return Ok();
}

}  // namespace orlank::core
