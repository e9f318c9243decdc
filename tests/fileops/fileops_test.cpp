/*
 * Checks size formatting, folder counting and the folder picker, with real trees on disk wherever
 * entries are counted, so hidden names, links and permissions come from the file system. Each tree
 * test builds its entries with TempTree, calls one function on a path in the tree and compares
 * exact counts, so adding an entry means recounting the expected values. Failures are compared by
 * their full message text. The dialog test uses a scripted runtime that supplies the answers and
 * records the options it was asked with.
 */
#include "fileops/fileops.h"

#include <gtest/gtest.h>

#include "testutil/null_runtime.h"

#include "fileops/path_validation.h"
#include "fileops/tree_fixture.h"

namespace orlank::fileops {
namespace {

using orlank::testing::TempTree;

// Units step by 1024, so 1536 / 1024 gives "1.50 KB", and TB is the last one: 2^50 bytes stays
// "1024.00 TB". 2147483649 is one byte over 2 GiB and rounds to "2.00 GB". Zero is the only size
// here without decimals.
TEST(FormatBytes, Table) {
  struct Case {
    int64_t size;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1, "1.00 B"},          {1023, "1023.00 B"},
      {1024, "1.00 KB"},    {1536, "1.50 KB"},      {1048576, "1.00 MB"},
      {2147483649, "2.00 GB"}, {int64_t{1} << 40, "1.00 TB"}, {int64_t{1} << 50, "1024.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.size), c.text) << c.size;
}

TEST(ScanFolder, CountsTopFoldersFilesAndLargeFiles) {
  TempTree t;
  t.file("A/a.txt", 10);
  t.file("A/deep/er/b.txt", 20);     // nested folders walked, not counted
  t.file("B/desktop.ini", 5);        // counted by the scan, unlike the extractors
  t.file("B/x.svdata", 5);
  t.file("B/exact", kMaxFileSize);   // exactly 2 GiB: not large
  t.file("B/big.iso", kMaxFileSize + 1);
  t.file(".hidden/c.txt", 100);      // hidden folder skipped whole
  t.file("A/.secret", 100);          // hidden file not counted
  t.file("top.txt", 1);
  t.symlink("A", "link");            // counted as a file, not followed
  t.dir("C");

  // The doubled slash must be cleaned away, or the relative path "B/big.iso" expected below would
  // not match. A null callback means no progress reports.
  auto r = ScanFolderWithProgress(t.root() + "//", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // A, B and the empty C. A/deep lies below the top level and .hidden is skipped.
  EXPECT_EQ(r->folderCount, 3);
  EXPECT_EQ(r->fileCount, 8);
  // The three ones at the end are the extra byte of big.iso, top.txt, and the link, whose size is
  // the length of its target text "A".
  EXPECT_EQ(r->totalSize, 10 + 20 + 5 + 5 + kMaxFileSize + kMaxFileSize + 1 + 1 + 1);
  ASSERT_TRUE(r->largeFiles);
  EXPECT_EQ(*r->largeFiles, (std::vector<LargeFileInfo>{{"B/big.iso", "big.iso", "2.00 GB"}}));
}

TEST(ScanFolder, HiddenOrMissingRootScansToZeros) {
  TempTree t;
  t.file(".root/a/b.txt");
  for (const std::string& root : {t.path(".root"), t.path("missing")}) {
    // Neither a hidden root nor a missing one is an error. Only the empty path below is refused.
    auto r = ScanFolderWithProgress(root, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->folderCount + r->fileCount + r->totalSize, 0) << root;
    // A finished scan without large files writes an empty list, not null.
    EXPECT_EQ(core::Marshal(ToJSON(*r)), R"({"folderCount":0,"fileCount":0,"totalSize":0,"largeFiles":[]})");
  }
  auto empty = ScanFolderWithProgress("", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "folder path is required");
}

TEST(ScanFolder, ChosenFolderMayBeALink) {
  TempTree t;
  t.file("real/A/a.txt", 3);
  t.file("real/A/big", kMaxFileSize + 1);
  t.symlink(t.path("real"), "chosen");
  auto r = ScanFolderWithProgress(t.path("chosen"), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->folderCount, 1);
  EXPECT_EQ(r->fileCount, 2);
  // The path is relative to the chosen folder, so neither the link nor its target shows up in it.
  EXPECT_EQ(*r->largeFiles, (std::vector<LargeFileInfo>{{"A/big", "big", "2.00 GB"}}));
}

TEST(ScanFolder, UnreadableFolderIsPassedOver) {
  TempTree t;
  t.file("A/a.txt");
  t.file("B/b.txt");
  // Mode 0 blocks listing B and reaching anything inside it. TempTree puts the permissions back
  // before it removes the tree.
  ASSERT_EQ(::chmod(t.path("B").c_str(), 0), 0);
  orlank::testing::WithoutPermissionBypass([&] {
    auto r = ScanFolderWithProgress(t.root(), nullptr);
    ASSERT_TRUE(r);
    // B is seen while listing the root and still counts. Only its contents are lost, which leaves
    // a.txt as the single file.
    EXPECT_EQ(r->folderCount, 2);
    EXPECT_EQ(r->fileCount, 1);
  });
}

TEST(ScanFolder, ProgressIsThrottled) {
  TempTree t;
  for (int i = 0; i < 5; ++i) t.file("A/f" + std::to_string(i));
  struct Call {
    std::string root;
    int64_t folders, files, total;
  };
  std::vector<Call> calls;
  auto record = [&](const std::string& root, int64_t folders, int64_t files, int64_t total) {
    calls.push_back({root, folders, files, total});
  };

  // Few entries, well within the interval: no call at all, and no final one.
  ASSERT_TRUE(ScanFolderWithProgress(t.root(), record));
  EXPECT_TRUE(calls.empty());

  // Every entry once the interval is zero; the root is reported as cleaned.
  ASSERT_TRUE(ScanFolderWithProgress(t.root() + "/./", record, ProgressThrottle{200, core::Duration::zero()}));
  ASSERT_EQ(calls.size(), 7u);  // root, A, five files
  EXPECT_EQ(calls[0].root, t.root());
  EXPECT_EQ(calls.back().folders, 1);
  EXPECT_EQ(calls.back().files, 5);
  // The last value is 0 even in the final call, so a receiver cannot work out a percentage from
  // it.
  EXPECT_EQ(calls.back().total, 0);

  // By count: every second entry.
  calls.clear();
  // The one-hour interval keeps the clock from triggering a call, so only the entry count does.
  ASSERT_TRUE(ScanFolderWithProgress(t.root(), record, ProgressThrottle{2, std::chrono::hours(1)}));
  // The root does not add to the count: A and five files make six entries, so calls come at 2, 4
  // and 6.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].files, 1);  // A (1 folder) + 1 file = 2
  EXPECT_EQ(calls[1].files, 3);
  EXPECT_EQ(calls[2].files, 5);
}

TEST(QuickPathInfo, CountsFoldersAtDepth) {
  TempTree t;
  t.dir("G/X");
  t.dir("G/Y");
  t.dir("G/.Z");  // no exclusion rule here
  t.file("G/file.txt");
  t.file("top.txt");
  auto d0 = QuickPathInfo(t.root(), 0);
  ASSERT_TRUE(d0);
  EXPECT_EQ(d0->folderCount, 1);
  auto d1 = QuickPathInfo(t.root(), 1);
  ASSERT_TRUE(d1);
  // X, Y and .Z. G itself sits at depth 0 and is not added to the deeper level.
  EXPECT_EQ(d1->folderCount, 3);
  EXPECT_EQ(core::Marshal(ToJSON(*d1)), R"({"folderCount":3})");
  EXPECT_EQ(QuickPathInfo(t.root(), 2)->folderCount, 0);  // branches end early
}

TEST(QuickPathInfo, Failures) {
  TempTree t;
  t.file("only/.hidden");
  t.file("plain.txt");
  t.dir("empty");
  // A hidden file is enough to make the folder count as not empty, so this succeeds with zero
  // folders instead of giving the "Folder is empty" error.
  auto hidden = QuickPathInfo(t.path("only"), 0);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->folderCount, 0);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "A source path is required. Please select a folder."},
      {t.path("plain.txt"), "The chosen path is not a directory. Please select a different folder."},
      {t.path("empty"), "Folder is empty. Please select a different folder."},
      {t.path("missing"), "stat " + t.path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = QuickPathInfo(c.path, 0);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
    // Both functions must refuse the same paths with the same words.
    auto light = ValidateSourcePathLight(c.path);
    ASSERT_FALSE(light);
    EXPECT_EQ(light.error().Message(), c.error);
  }
  EXPECT_TRUE(ValidateSourcePathLight(t.root()));
}

// A window shell whose dialogs answer from a script.
class FakeRuntime : public testutil::NullRuntime {
 public:
  // Shared by both dialogs. The default empty string plays the part of a cancelled dialog.
  core::Result<std::string> answer = std::string();
  // Filled by the folder dialog only; the save dialog leaves no trace here.
  std::vector<bridge::DialogOptions> seen;
  core::Result<std::string> OpenDirectoryDialog(const bridge::DialogOptions& o) override {
    seen.push_back(o);
    return answer;
  }
  core::Result<std::string> SaveFileDialog(const bridge::DialogOptions&) override { return answer; }
};

TEST(OpenFolderDialog, NeedsContextAndReturnsTheChoice) {
  auto rt = std::make_shared<FakeRuntime>();
  auto none = OpenFolderDialog(bridge::AppContext{nullptr, rt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "application context not initialized");
  // The missing context is noticed before the shell is asked, so no dialog opens.
  EXPECT_TRUE(rt->seen.empty());

  bridge::AppContext app{core::Background(), rt};
  // Cancelling is a success with an empty path, so callers must test the string as well as the
  // result.
  auto cancelled = OpenFolderDialog(app);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  ASSERT_EQ(rt->seen.size(), 1u);
  EXPECT_EQ(rt->seen[0].title, "Choose a folder");
  EXPECT_EQ(rt->seen[0].defaultDirectory, "");
  EXPECT_TRUE(rt->seen[0].filters.empty());
  EXPECT_FALSE(rt->seen[0].showHiddenFiles);
  EXPECT_TRUE(rt->seen[0].canCreateDirectories);

  rt->answer = std::string("/data/clients");
  EXPECT_EQ(*OpenFolderDialog(app), "/data/clients");
  // An error from the shell reaches the caller with its message unchanged.
  rt->answer = core::Result<std::string>(core::Fail("folder picker unavailable"));
  EXPECT_EQ(OpenFolderDialog(app).error().Message(), "folder picker unavailable");
}

TEST(FolderStatsJSON, NullVersusEmptyLargeFiles) {
  // An unset list is written as null, which stays distinct from the empty list of a scan that
  // found nothing large.
  FolderStats s{1, 2, 3, std::nullopt};
  EXPECT_EQ(core::Marshal(ToJSON(s)), R"({"folderCount":1,"fileCount":2,"totalSize":3,"largeFiles":null})");
  s.largeFiles = std::vector<LargeFileInfo>{{"a/b", "b", "2.00 GB"}};
  EXPECT_EQ(core::Marshal(ToJSON(s)),
            R"({"folderCount":1,"fileCount":2,"totalSize":3,"largeFiles":[{"path":"a/b","filename":"b","size":"2.00 GB"}]})");
}

}  // namespace
}  // namespace orlank::fileops
