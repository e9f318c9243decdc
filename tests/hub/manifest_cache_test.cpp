/*
 * Tests the manifest preparer against a real temporary directory tree: preparing, rescanning,
 * looking up, releasing after upload and saving to a file. The fixture's options hand the preparer
 * callbacks that read fixture members, so a test steers a live preparer by changing the tenant,
 * the window or the dialog's answer. Scan events go to a recorder, and the cache is observed
 * through the preparer's own accessors. Several checks compare manifest pointers rather than
 * contents, because identity shows whether an entry was kept, replaced or read back.
 */
#include "hub/manifest_cache.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "testutil/null_runtime.h"

#include "hub/recorders.h"
#include "core/fs.h"
#include "fileops/tree_fixture.h"
#include "schema/manifest_json.h"

namespace orlank::hub {
namespace {

using orlank::hub::testing::EventRecorder;
using orlank::testing::TempTree;
// The largest size that still counts as a normal file. The fixture places files at this size and
// just above it to pin the boundary.
constexpr int64_t kLimit = fileops::kMaxFileSize;

// A window shell whose save dialog answers from a script.
class FakeRuntime : public testutil::NullRuntime {
 public:
  // The default is a successful empty string, which stands for a cancelled dialog, not for an
  // error.
  core::Result<std::string> saveAnswer = std::string();
  std::vector<bridge::DialogOptions> seen;
  core::Result<std::string> SaveFileDialog(const bridge::DialogOptions& o) override {
    seen.push_back(o);
    return saveAnswer;
  }
};

class ManifestPreparerTest : public ::testing::Test {
 protected:
  // Three top-level folders, one of them empty, and five files. Two files exceed the limit, so a
  // scan is expected to list three files (a.pdf, exact.iso, b?.pdf) and report two as large.
  void SetUp() override {
    tree.file("Alice/a.pdf", 10);
    tree.file("Alice/big.iso", kLimit + 1);
    tree.file("Alice/exact.iso", kLimit);
    tree.file("Bob/b?.pdf", 20);
    tree.file("Bob/huge.iso", kLimit + 5);
    tree.dir("Carol");
  }

  ManifestPreparer::Options options() {
    ManifestPreparer::Options o;
    // Captures the fixture, not the value, so assigning tenant later in a test affects a preparer
    // that already exists.
    o.activeTenantID = [this](const core::ContextPtr&) -> core::Result<std::string> { return tenant; };
    o.intermediaryDepth = [] { return 0; };
    // Also read at call time: replacing window between two calls changes what the same preparer
    // sees.
    o.windowContext = [this] { return window; };
    o.emit = events.Emitter();
    o.throttle = fileops::ProgressThrottle{200, core::Duration::zero()};
    return o;
  }

  TempTree tree;
  core::Result<std::string> tenant = std::string("tenant-1");
  bridge::AppContext window{core::Background(), std::make_shared<FakeRuntime>()};
  EventRecorder events;
};

TEST_F(ManifestPreparerTest, PrepareFillsTheCacheAndForwardsEveryCallback) {
  ManifestPreparer::Options o = options();
  // The generate hook has to query the preparer, which can only be built after the options holding
  // the hook. The pointer closes that circle and must be set before the first prepare.
  ManifestPreparer* self = nullptr;
  // Starts as true so that the later check fails if the hook never runs, as well as if the old
  // manifest is still cached while the scan is under way.
  bool cachedDuringScan = true;
  o.generate = [&](const std::string& p, const std::string& t, int d, const extractors::local::ScanCallbacks* cb) {
    cachedDuringScan = self->HasCachedManifest();
    return extractors::local::GenerateManifestWithCallbacks(p, t, d, cb);
  };
  ManifestPreparer mp(o);
  self = &mp;
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));  // something cached before
  ASSERT_TRUE(mp.HasCachedManifest());
  // Drops the events of the first prepare; the exact counts below belong to the second one alone.
  events.Clear();

  const std::string given = tree.root() + "/";  // kept exactly as given
  auto stats = mp.PrepareManifest(core::Background(), given);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_FALSE(cachedDuringScan);
  EXPECT_TRUE(mp.HasCachedManifest());
  EXPECT_EQ(stats->folderCount, 3);
  EXPECT_EQ(stats->fileCount, 3);  // a.pdf, exact.iso, b?.pdf
  // The sum covers only the listed files: exact.iso contributes the full limit, the two oversized
  // files nothing.
  EXPECT_EQ(stats->totalSize, 10 + kLimit + 20);
  ASSERT_TRUE(stats->largeFiles);
  // One byte or five bytes above 2 GiB both round to 2.00 in the displayed size.
  EXPECT_EQ(*stats->largeFiles, (std::vector<fileops::LargeFileInfo>{{"Alice/big.iso", "big.iso", "2.00 GB"},
                                                                      {"Bob/huge.iso", "huge.iso", "2.00 GB"}}));
  auto entry = mp.Cache().Load();
  EXPECT_EQ(entry.sourcePath, given);
  EXPECT_EQ(entry.tenantID, "tenant-1");
  EXPECT_EQ(entry.manifest->tenantID, "tenant-1");

  auto unsafe = events.Named(kEventScanUnsafePath);
  // The reserved character leads to a report, not to exclusion: b?.pdf is still part of the file
  // count of 3 above.
  ASSERT_EQ(unsafe.size(), 1u);
  EXPECT_EQ(core::Marshal(unsafe[0].arg),
            R"({"path":"Bob/b?.pdf","reason":"contains reserved characters","sourcePath":")" + given + "\"}");
  auto large = events.Named(kEventScanLargeFile);
  ASSERT_EQ(large.size(), 2u);
  EXPECT_EQ(core::Marshal(large[0].arg),
            R"({"filename":"big.iso","path":"Alice/big.iso","size":"2.00 GB","sourcePath":")" + given + "\"}");
  auto progress = events.Named(kEventScanProgress);
  ASSERT_FALSE(progress.empty());
  // Progress counts files seen, so the last event says 5 (3 listed plus 2 too large) where the
  // stats say 3. Its path is the root without the trailing slash, while sourcePath repeats the
  // caller's spelling.
  EXPECT_EQ(core::Marshal(progress.back().arg),
            R"({"fileCount":5,"folderCount":3,"path":")" + tree.root() + R"(","sourcePath":")" + given +
                R"(","totalFolders":3})");
}

TEST_F(ManifestPreparerTest, PrepareFailures) {
  ManifestPreparer mp(options());
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));

  auto empty = mp.PrepareManifest(core::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "source path is required");
  EXPECT_TRUE(mp.HasCachedManifest());  // left as it was

  // A missing tenant is refused before the cache is emptied, and a failed tenant lookup comes back
  // with its message unchanged. Both leave the earlier manifest in place.
  tenant = std::string();
  EXPECT_EQ(mp.PrepareManifest(core::Background(), tree.root()).error().Message(), "no active tenant id");
  tenant = core::Result<std::string>(core::Fail("no cached user"));
  EXPECT_EQ(mp.PrepareManifest(core::Background(), tree.root()).error().Message(), "no cached user");
  EXPECT_TRUE(mp.HasCachedManifest());

  tenant = std::string("tenant-1");
  // This path passes the argument and tenant checks, so the failure comes from the scan itself,
  // after the old entry has already been dropped.
  auto missing = mp.PrepareManifest(core::Background(), tree.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to read directory " + tree.path("missing") + ": open " +
                                           tree.path("missing") + ": no such file or directory");
  EXPECT_FALSE(mp.HasCachedManifest());  // emptied at the start, not refilled
}

TEST_F(ManifestPreparerTest, EventsFollowTheContextThatExists) {
  // No window context recorded: the caller's context carries the events.
  window = bridge::AppContext{};
  ManifestPreparer mp(options());
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));
  EXPECT_EQ(events.Count(kEventScanLargeFile), 2u);

  // Neither: no events, but the large files are still collected.
  events.Clear();
  // With an empty window context and a null caller context there is nothing to emit through, yet
  // the scan must still succeed.
  auto stats = mp.PrepareManifest(nullptr, tree.root());
  ASSERT_TRUE(stats);
  EXPECT_TRUE(events.All().empty());
  EXPECT_EQ(stats->largeFiles->size(), 2u);
}

TEST_F(ManifestPreparerTest, CachedStatsAreForTheExactPathOnly) {
  ManifestPreparer mp(options());
  EXPECT_EQ(mp.GetCachedManifestStats(tree.root()).error().Message(), "no cached manifest for this path");
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));
  // Both spellings name the same directory, but the lookup compares the text of the path and does
  // not normalise it.
  for (const std::string& other : {tree.root() + "/", tree.root() + "/."}) {
    EXPECT_EQ(mp.GetCachedManifestStats(other).error().Message(), "no cached manifest for this path") << other;
  }
  auto stats = mp.GetCachedManifestStats(tree.root());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->folderCount, 3);
  EXPECT_EQ(stats->fileCount, 3);
  ASSERT_TRUE(stats->largeFiles);
  auto large = *stats->largeFiles;
  // Sorted first, so this check does not depend on the order in which the cached stats list large
  // files.
  std::sort(large.begin(), large.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // exact.iso (exactly 2 GiB) is not listed.
  EXPECT_EQ(large, (std::vector<fileops::LargeFileInfo>{{"Alice/big.iso", "big.iso", "2.00 GB"},
                                                         {"Bob/huge.iso", "huge.iso", "2.00 GB"}}));

  ASSERT_TRUE(core::RemoveAll(tree.path("Alice/big.iso")));
  ASSERT_TRUE(core::RemoveAll(tree.path("Bob/huge.iso")));
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));
  auto none = mp.GetCachedManifestStats(tree.root());
  ASSERT_TRUE(none);
  // With no large files the JSON field is null, not an empty array.
  EXPECT_TRUE(fileops::ToJSON(*none)["largeFiles"].is_null());
}

TEST_F(ManifestPreparerTest, RescanOfCachedPathReportsOnlyRescannedLargeFiles) {
  ManifestPreparer mp(options());
  EXPECT_EQ(mp.RescanManifestFolders(core::Background(), tree.root(), {}).error().Message(),
            "at least one folder name is required");
  EXPECT_EQ(mp.RescanManifestFolders(core::Background(), "", {"Bob"}).error().Message(), "source path is required");

  // Not cached yet: a full prepare with every large file.
  auto full = mp.RescanManifestFolders(core::Background(), tree.root(), {"Bob"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->largeFiles->size(), 2u);

  // Added after the full scan, so it can only show up if Bob is really read again.
  tree.file("Bob/new.pdf", 30);
  auto partial = mp.RescanManifestFolders(core::Background(), tree.root(), {"Bob"});
  ASSERT_TRUE(partial);
  ASSERT_TRUE(partial->largeFiles);
  // Alice/big.iso is still on disk but is left out, because Alice was not rescanned. The counts
  // below cover the whole merged manifest: 3 files before plus new.pdf makes 4.
  EXPECT_EQ(*partial->largeFiles, (std::vector<fileops::LargeFileInfo>{{"Bob/huge.iso", "huge.iso", "2.00 GB"}}));
  EXPECT_EQ(partial->fileCount, 4);
  EXPECT_EQ(partial->totalSize, 10 + kLimit + 20 + 30);
  EXPECT_EQ(mp.Cache().Load().tenantID, "tenant-1");

  // A failing rescan leaves the cache as it was.
  auto before = mp.Cache().Load().manifest;
  ManifestPreparer::Options o = options();
  o.rescan = [](const schema::Manifest*, const std::string&, const std::vector<std::string>&, int,
                const extractors::local::ScanCallbacks*) -> core::Result<schema::Manifest> { return core::Fail("disk gone"); };
  ManifestPreparer broken(o);
  // The second preparer has its own cache, so it is seeded by hand. Without a matching entry the
  // rescan would fall back to a full prepare and never reach the failing hook.
  broken.Cache().Store(tree.root(), "tenant-1", before);
  EXPECT_EQ(broken.RescanManifestFolders(core::Background(), tree.root(), {"Bob"}).error().Message(), "disk gone");
  EXPECT_EQ(broken.Cache().Load().manifest, before);
}

TEST_F(ManifestPreparerTest, PreparedManifestLookup) {
  ManifestPreparer mp(options());
  EXPECT_FALSE(mp.GetPreparedManifest("", ""));
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));
  // An empty path or tenant matches whatever is cached; a non-empty one must be equal to the
  // cached value.
  auto any = mp.GetPreparedManifest("", "");
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, mp.Cache().Load().manifest);
  EXPECT_TRUE(mp.GetPreparedManifest(tree.root(), "tenant-1"));
  EXPECT_FALSE(mp.GetPreparedManifest("", "tenant-2"));
  EXPECT_FALSE(mp.GetPreparedManifest(tree.root() + "/", ""));
  mp.ClearManifestCache();
  EXPECT_FALSE(mp.HasCachedManifest());
  EXPECT_FALSE(mp.GetPreparedManifest("", ""));
}

// After the upload the manifest leaves memory; every reader still gets the
// same document, and a newer manifest is never replaced by an older one.
TEST_F(ManifestPreparerTest, UploadedManifestIsReadBackWhole) {
  ManifestPreparer mp(options());
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));
  // Holding the pointer keeps this object alive, so the comparison with the copy read back later
  // is meaningful.
  const schema::ManifestPtr uploaded = mp.Cache().Load().manifest;
  const std::string doc = schema::EncodeManifest(*uploaded);
  auto statsBefore = mp.GetCachedManifestStats(tree.root());
  ASSERT_TRUE(statsBefore);

  mp.ManifestUploaded(uploaded);
  EXPECT_TRUE(mp.HasCachedManifest());
  auto again = mp.GetPreparedManifest(tree.root(), "tenant-1");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, uploaded);  // a copy read back
  EXPECT_EQ(schema::EncodeManifest(**again), doc);
  EXPECT_EQ(schema::EncodeManifest(*mp.Cache().Load().manifest), doc);  // and again
  auto statsAfter = mp.GetCachedManifestStats(tree.root());
  ASSERT_TRUE(statsAfter);
  EXPECT_EQ(statsAfter->fileCount, statsBefore->fileCount);
  EXPECT_EQ(statsAfter->totalSize, statsBefore->totalSize);
  EXPECT_EQ(mp.Cache().Load().tenantID, "tenant-1");

  // An upload reported for a manifest that has been replaced changes nothing.
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));
  // Only the pointer can tell that the new manifest stayed in memory: had the stale report
  // released it, loading would return a different object.
  const schema::ManifestPtr fresh = mp.Cache().Load().manifest;
  mp.ManifestUploaded(uploaded);
  EXPECT_EQ(mp.Cache().Load().manifest, fresh);
  mp.ClearManifestCache();
  EXPECT_FALSE(mp.HasCachedManifest());
}

TEST_F(ManifestPreparerTest, SaveManifestJSON) {
  // The cast is valid because the fixture put a FakeRuntime there. The extra reference also keeps
  // it alive once window is replaced at the end.
  auto rt = std::static_pointer_cast<FakeRuntime>(window.runtime);
  ManifestPreparer mp(options());
  EXPECT_EQ(mp.SaveManifestJSON().error().Message(), "no manifest in cache");
  ASSERT_TRUE(mp.PrepareManifest(core::Background(), tree.root()));

  TempTree out;
  // Cancelled: nothing written, no error.
  auto cancelled = mp.SaveManifestJSON();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  // Two saves have been called but only one dialog was opened: the empty cache was refused before
  // asking the user.
  ASSERT_EQ(rt->seen.size(), 1u);
  EXPECT_EQ(rt->seen[0].title, "Save Manifest JSON");
  EXPECT_EQ(rt->seen[0].defaultFilename, "manifest.json");
  EXPECT_EQ(rt->seen[0].defaultDirectory, "");
  ASSERT_EQ(rt->seen[0].filters.size(), 1u);
  EXPECT_EQ(rt->seen[0].filters[0].displayName, "JSON Files");
  EXPECT_EQ(rt->seen[0].filters[0].pattern, "*.json");
  EXPECT_FALSE(rt->seen[0].showHiddenFiles);
  EXPECT_FALSE(rt->seen[0].canCreateDirectories);
  EXPECT_FALSE(rt->seen[0].treatPackagesAsDirectories);

  rt->saveAnswer = core::Result<std::string>(core::Fail("dialog crashed"));
  EXPECT_EQ(mp.SaveManifestJSON().error().Message(), "save dialog: dialog crashed");

  rt->saveAnswer = out.path("nope/manifest.json");
  EXPECT_EQ(mp.SaveManifestJSON().error().Message(),
            "write file: open " + out.path("nope/manifest.json") + ": no such file or directory");

  // The mask can only be read by setting it, so it is set to 0 and restored at once. The expected
  // mode follows from it: a mask of 022 leaves 0644, a mask of 077 leaves 0600.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  const std::string fresh = out.path("fresh.json");
  rt->saveAnswer = fresh;
  auto saved = mp.SaveManifestJSON();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, fresh);
  EXPECT_EQ(*core::ReadFile(fresh), schema::MarshalManifestIndent(*mp.Cache().Load().manifest));
  EXPECT_EQ(core::Lstat(fresh)->mode & 0777, 0644u & ~umask);

  // Starts out as 1 MiB, so a save that overwrote without truncating would leave old bytes at the
  // end and fail the comparison.
  const std::string existing = out.file("existing.json", 1 << 20);  // longer than the manifest
  rt->saveAnswer = existing;
  ASSERT_TRUE(mp.SaveManifestJSON());
  EXPECT_EQ(*core::ReadFile(existing), schema::MarshalManifestIndent(*mp.Cache().Load().manifest));

  // The manifest is still cached, so the error now comes from the lost window context alone.
  window = bridge::AppContext{};
  EXPECT_EQ(mp.SaveManifestJSON().error().Message(), "application context not available");
}

}  // namespace
}  // namespace orlank::hub
