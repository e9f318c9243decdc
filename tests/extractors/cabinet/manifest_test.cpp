/*
 * Checks how a cabinet source becomes a component manifest: top-level folders are found as
 * drawers, the files in each are filtered and counted, and the totals are encoded as JSON. Every
 * test builds a temporary tree and compares exact results, including the order of entries and the
 * error texts.
 */
#include "extractors/cabinet/manifest.h"

#include <gtest/gtest.h>

#include "core/timeutil.h"
#include "fileops/fileops.h"
#include "fileops/tree_fixture.h"

namespace orlank::extractors::cabinet {
namespace {

using orlank::testing::TempTree;
// The largest accepted size: exact.ccd at this size is kept, huge.ccd with one byte more is
// skipped.
constexpr int64_t kLimit = fileops::kMaxFileSize;
using Skips = std::vector<std::pair<std::string, std::string>>;

TEST(DiscoverDrawers, FoldersNotExcludedInNameOrder) {
  TempTree t;
  t.dir("Drawer2");
  t.dir(".hidden");
  t.dir("Drawer1");
  t.file("loose.cci", 5);
  t.symlink(t.path("Drawer1"), "Drawer3");
  // Of five entries two remain: the hidden folder, the loose file and the symlink to a folder are
  // not drawers. Drawer2 was created first, so the order comes from the names.
  auto d = DiscoverDrawers(t.root());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].id, "Drawer1");
  EXPECT_EQ((*d)[0].name, "Drawer1");
  EXPECT_EQ((*d)[0].absPath, t.path("Drawer1"));
  EXPECT_EQ((*d)[1].id, "Drawer2");

  auto missing = DiscoverDrawers(t.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to read source directory " + t.path("nope") + ": open " +
                                           t.path("nope") + ": no such file or directory");
}

TEST(EnumerateDrawerFiles, AcceptsOnlyCabinetFilesWithinLimits) {
  TempTree t;
  t.file("D/a.CCI", 100);
  t.file("D/b.ccd", 0);
  t.file("D/c.pdf", 10);
  t.file("D/desktop.ini", 10);
  t.file("D/exact.ccd", kLimit);
  t.file("D/huge.ccd", kLimit + 1);
  t.file("D/noext", 1);
  t.file("D/sub/d.cci", 7);
  t.file("D/.hidden/e.cci", 7);
  t.symlink(t.path("D/a.CCI"), "D/link.cci");
  Skips skips;
  DrawerCallbacks cb;
  cb.onSkip = [&](const std::string& p, const std::string& r) { skips.emplace_back(p, r); };
  auto r = EnumerateDrawerFiles(DrawerInfo{"D", "D", t.path("D")}, &cb);
  ASSERT_TRUE(r) << r.error().Message();
  // The upper-case extension of a.CCI is accepted, and subfolders are searched too.
  EXPECT_EQ(r->paths, (std::vector<std::string>{t.path("D/a.CCI"), t.path("D/exact.ccd"), t.path("D/sub/d.cci")}));
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(r->totalBytes, 100 + kLimit + 7);
  // Only these four are reported; desktop.ini, the hidden folder and the symlink are passed over
  // without a callback.
  EXPECT_EQ(skips, (Skips{{"b.ccd", "empty file"},
                          {"c.pdf", "unsupported extension \".pdf\" (only .cci/.ccd allowed)"},
                          {"huge.ccd", "file size 2147483649 bytes exceeds threshold"},
                          {"noext", "unsupported extension \"\" (only .cci/.ccd allowed)"}}));

  auto quiet = EnumerateDrawerFiles(DrawerInfo{"D", "D", t.path("D")}, nullptr);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->count, 3);
}

TEST(GenerateComponentManifest, OneComponentPerDrawer) {
  // Pins the clock so that generatedAt can be compared as text: 1740837909 is
  // 2025-03-01T14:05:09Z.
  core::SetWallClockForTesting([] { return core::WallTime(std::chrono::seconds(1740837909)); });
  TempTree t;
  t.file("D1/a.cci", 10);
  t.file("D1/b.ccd", 20);
  t.dir("D2");
  std::vector<std::array<int64_t, 3>> progress;
  DrawerCallbacks cb;
  cb.onProgress = [&](int64_t done, int64_t files, int64_t total) { progress.push_back({done, files, total}); };
  auto m = GenerateComponentManifestWithCallbacks(t.root(), "ten<ant>", &cb);
  // Reset before the first assertion, because a failing ASSERT leaves the test at once and would
  // keep the clock pinned for later tests.
  core::SetWallClockForTesting(nullptr);
  ASSERT_TRUE(m) << m.error().Message();
  // One call per drawer. The middle number is that drawer's own file count, not a running sum: 2
  // for D1, then 0 for the empty D2.
  EXPECT_EQ(progress, (std::vector<std::array<int64_t, 3>>{{1, 2, 2}, {2, 0, 2}}));
  EXPECT_EQ(EncodeComponentManifest(*m),
            R"({"manifestVersion":"1.0","generatedAt":"2025-03-01T14:05:09Z","tenantId":"ten\u003cant\u003e",)"
            R"("components":[{"drawerId":"D1","drawerName":"D1","expectedFileCount":2,"sizeBytes":30},)"
            R"({"drawerId":"D2","drawerName":"D2","expectedFileCount":0,"sizeBytes":0}]})"
            "\n");
}

TEST(GenerateComponentManifest, EmptyCabinetAndFailures) {
  TempTree t;
  t.file("only-a-file.cci", 3);
  auto m = GenerateComponentManifest(t.root(), "t");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->components.empty());
  // With no drawers the list must still be written as an empty array, not as null.
  EXPECT_EQ(core::Marshal(ToJSON(*m)["components"]), "[]");

  EXPECT_EQ(GenerateComponentManifest("", "t").error().Message(), "source path is required");
  EXPECT_EQ(GenerateComponentManifest(t.root(), "").error().Message(), "tenant ID is required");
}

}  // namespace
}  // namespace orlank::extractors::cabinet
