/*
 * Answers whether a folder can be a source and how many folders lie at the wanted depth, failing
 * at the first check that does not hold. CountDirsAtDepth lists a folder and countIn counts from a
 * listing already made; the two call each other, one level down each time.
 */
#include "fileops/path_validation.h"

#include "core/fs.h"
#include "core/path.h"

namespace orlank::fileops {

core::Json ToJSON(const PathInfo& p) {
  core::Json j = core::Json::object();
  j["folderCount"] = p.folderCount;
  return j;
}

namespace {

int64_t countIn(const std::string& folder, const std::vector<core::DirEntry>& list, int depth) {
  int64_t n = 0;
  for (const auto& e : list) {
    if (e.type != core::FileType::Directory) continue;
    // At depth 1, a folder holding G1 {A, B} and G2 {C} gives 2 + 1 = 3; G1 and G2 themselves are
    // not counted.
    n += depth <= 0 ? 1 : CountDirsAtDepth(core::JoinPath(folder, e.name), depth - 1);
  }
  return n;
}

}  // namespace

int64_t CountDirsAtDepth(const std::string& folder, int depth) {
  auto list = core::ReadDir(folder);
  if (!list) return 0;
  return countIn(folder, *list, depth);
}

core::Result<PathInfo> QuickPathInfo(const std::string& path, int depth) {
  if (path.empty()) return core::Fail("A source path is required. Please select a folder.");
  auto info = core::Stat(path);
  if (!info) return core::Fail(info.error());
  if (!info->IsDir()) return core::Fail("The chosen path is not a directory. Please select a different folder.");
  auto list = core::ReadDir(path);
  if (!list) return core::Fail(list.error());
  // A folder holding only files passes this test and reports folderCount 0.
  if (list->empty()) return core::Fail("Folder is empty. Please select a different folder.");
  // The root is listed once: the emptiness test and the count share the listing.
  return PathInfo{countIn(path, *list, depth)};
}

core::Status ValidateSourcePathLight(const std::string& path) {
  auto r = QuickPathInfo(path, 0);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

}  // namespace orlank::fileops

namespace orlank::fileops {
void to_json(core::Json& j, const PathInfo& p) { j = ToJSON(p); }
}  // namespace orlank::fileops
