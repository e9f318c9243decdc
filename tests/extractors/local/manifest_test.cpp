#include "extractors/local/manifest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/timeutil.h"
#include "fileops/tree_fixture.h"
#include "fileops/unsafe_paths.h"
#include "schema/manifest_json.h"

namespace orlank::extractors::local {
namespace {

using orlank::testing::TempTree;
using schema::ClientFile;
using schema::ClientFileList;

constexpr int64_t kLimit = fileops::kMaxFileSize;

class ClockPin {
 public:
  explicit ClockPin(int64_t unixSeconds) {
    core::SetWallClockForTesting([unixSeconds] { return core::WallTime(std::chrono::seconds(unixSeconds)); });
  }
  ~ClockPin() { core::SetWallClockForTesting(nullptr); }
};

struct Recorder {
  std::vector<std::pair<std::string, std::string>> unsafe;
  std::vector<std::vector<std::string>> large;
  std::vector<std::array<int64_t, 3>> progress;
  std::vector<std::string> progressRoots;
  ScanCallbacks cb;
  Recorder() {
    cb.onUnsafePath = [this](const std::string& p, const std::string& r) { unsafe.emplace_back(p, r); };
    cb.onLargeFile = [this](const std::string& p, const std::string& n, const std::string& s) {
      large.push_back({p, n, s});
    };
    cb.onProgress = [this](const std::string& root, int64_t c, int64_t f, int64_t total) {
      progressRoots.push_back(root);
      progress.push_back({c, f, total});
    };
  }
};

TEST(GenerateManifest, DepthZeroClientsAndFileRules) {
  ClockPin pin(1740837909);  // 2025-03-01T14:05:09Z
  TempTree t;
  t.file("root.txt", 4);                  // above the client level: not listed
  t.file("Alpha/b/z.txt", 7);
  t.file("Alpha/a.txt", 3);
  t.file("Alpha/empty.txt", 0);           // skipped, not counted
  t.file("Alpha/exact.bin", kLimit);      // counted, not skipped
  t.file("Alpha/huge.bin", kLimit + 1);   // skipped, reported
  t.file("Alpha/desktop.ini", 5);
  t.file("Alpha/x.SVDATA", 5);
  t.file("Alpha/.git/config", 5);
  t.symlink(t.path("Alpha/a.txt"), "Alpha/link.txt");
  t.symlink(t.path("Alpha"), "Alpha/linkdir");
  t.file("Beta/.DS_Store", 5);            // only excluded names: placeholder
  t.file("Gamma/desktop.ini", 5);
  t.dir("Delta");
  t.dir(".hidden/client");
  t.symlink(t.path("Alpha"), "LinkedClient");

  auto m = GenerateManifest(t.root(), "tenant-1", 0);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->manifestVersion, "1.0");
  EXPECT_EQ(m->generatedAt, "2025-03-01T14:05:09Z");
  EXPECT_EQ(m->tenantID, "tenant-1");
  std::vector<std::string> names;
  for (const auto& [n, files] : m->clients) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Delta", "Gamma"}));
  EXPECT_EQ(*m->clients.at("Alpha"), (ClientFileList{{"a.txt", 3, false},
                                                     {"b/z.txt", 7, false},
                                                     {"empty.txt", 0, true},
                                                     {"exact.bin", kLimit, false},
                                                     {"huge.bin", kLimit + 1, true}}));
  for (const char* empty : {"Beta", "Gamma", "Delta"}) {
    EXPECT_EQ(*m->clients.at(empty), (ClientFileList{{"", 0, true}})) << empty;
  }
  EXPECT_EQ(m->summary, (schema::Summary{4, 3, 3 + 7 + kLimit}));
}

TEST(GenerateManifest, DepthOneQualifiedNames) {
  TempTree t;
  t.file("A/X/1.txt", 1);
  t.file("A/Y/2.txt", 2);
  t.file("A/loose.txt", 1);
  t.file("B/only-file.txt", 1);  // no subfolders: contributes nothing
  t.dir("C/.hidden");
  t.file("C/Z/deep/3.txt", 3);
  auto m = GenerateManifest(t.root(), "t", 1);
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  for (const auto& [n, files] : m->clients) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"A/X", "A/Y", "C/Z"}));
  EXPECT_EQ(*m->clients.at("C/Z"), (ClientFileList{{"deep/3.txt", 3, false}}));

  auto negative = GenerateManifest(t.root(), "t", -3);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->clients.size(), 3u);  // A, B, C at depth 0
}

TEST(GenerateManifest, CallbacksReportUnsafeAndLargeOnce) {
  TempTree t;
  t.file("Grp?/Cli:ent/ok.txt", 1);
  t.file("Grp?/Cli:ent/bad|dir/inner?.txt", 1);
  t.file("Grp?/Cli:ent/bad|dir/huge.iso", kLimit + 1);
  t.file("Grp?/Cli:ent/.hid|den", 1);  // excluded before being judged
  Recorder rec;
  auto m = GenerateManifestWithCallbacks(t.root(), "t", 1, &rec.cb);
  ASSERT_TRUE(m);
  // Intermediary folders are not judged; the client folder and all below it are.
  EXPECT_EQ(rec.unsafe, (std::vector<std::pair<std::string, std::string>>{
                            {"Grp?/Cli:ent", fileops::kReasonReservedChars},
                            {"Grp?/Cli:ent/bad|dir", fileops::kReasonReservedChars},
                            {"Grp?/Cli:ent/bad|dir/inner?.txt", fileops::kReasonReservedChars},
                        }));
  EXPECT_EQ(rec.large, (std::vector<std::vector<std::string>>{
                           {"Grp?/Cli:ent/bad|dir/huge.iso", "huge.iso", "2.00 GB"}}));
  EXPECT_TRUE(rec.progress.empty());  // few entries, quick: throttled away
}

// A name that is only bytes cannot be written in the document: three such
// files would all become one U+FFFD path. Files and folders so named inside a
// client are left out (the extract skips them), a client folder so named is
// listed in LeftOut; the scan still reports every one of them.
TEST(GenerateManifest, NamesThatAreNotUTF8AreLeftOut) {
  TempTree t;
  t.file("Good/ok.txt", 3);
  t.file("Good/bad\xff.txt", 3);
  t.file("Good/bad\xfe.txt", 3);
  t.file("Good/odd\xfd/inner.txt", 3);
  t.file("Client\xff/x.txt", 3);
  Recorder rec;
  auto m = GenerateManifestWithCallbacks(t.root(), "t", 0, &rec.cb);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->clients.size(), 1u);
  ASSERT_TRUE(m->clients.contains("Good"));
  EXPECT_EQ(*m->clients["Good"], (schema::ClientFileList{{"ok.txt", 3, false}}));
  EXPECT_EQ(m->summary.totalFiles, 1);
  EXPECT_EQ(m->leftOut, (std::vector<schema::LeftOutFolder>{{"Client\\xff", kReasonClientNotUTF8}}));
  EXPECT_EQ(rec.unsafe.size(), 4u);  // the client folder, two files, one folder

  auto again = RescanClientFolders(&*m, t.root(), {"Good"}, 0, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->clients.size(), 1u);
  EXPECT_EQ(again->leftOut, m->leftOut);
}

TEST(GenerateManifest, ProgressThrottle) {
  TempTree t;
  t.file("A/1");
  t.file("A/2");
  t.file("B/3");
  Recorder rec;
  rec.cb.throttle = fileops::ProgressThrottle{200, core::Duration::zero()};
  rec.cb.scanWorkers = 1;  // progress file by file
  ASSERT_TRUE(GenerateManifestWithCallbacks(t.root() + "/", "t", 0, &rec.cb));
  // Before each client and after each file: (clients started, files seen, total).
  EXPECT_EQ(rec.progress, (std::vector<std::array<int64_t, 3>>{
                              {1, 0, 2}, {1, 1, 2}, {1, 2, 2}, {2, 2, 2}, {2, 3, 2}}));
  EXPECT_EQ(rec.progressRoots.front(), t.root());

  Recorder byCount;
  byCount.cb.throttle = fileops::ProgressThrottle{2, std::chrono::hours(1)};
  byCount.cb.scanWorkers = 1;
  ASSERT_TRUE(GenerateManifestWithCallbacks(t.root(), "t", 0, &byCount.cb));
  EXPECT_EQ(byCount.progress, (std::vector<std::array<int64_t, 3>>{{1, 1, 2}, {2, 2, 2}}));
}

// Client folders walked at once give the manifest and the callbacks that one
// walk gives: every list whole, the callbacks on the caller's thread in walk
// order, progress that never goes back and ends at the totals.
TEST(GenerateManifest, SeveralWorkersGiveWhatOneGives) {
  TempTree t;
  for (int c = 0; c < 24; ++c) {
    const std::string client = "Client " + std::to_string(100 + c);
    for (int f = 0; f < 1 + c % 5; ++f) t.file(client + "/doc" + std::to_string(f) + ".txt", f);
    if (c % 3 == 0) t.file(client + "/bad?" + std::to_string(c) + ".txt", 1);
    if (c % 7 == 0) t.file(client + "/big.iso", kLimit + 1);
  }
  t.file("Bad\xff/x.txt", 1);  // left out, reported in its place in the order
  ClockPin pin(1700000000);
  auto build = [&](int workers, Recorder& rec) {
    rec.cb.scanWorkers = workers;
    rec.cb.throttle = fileops::ProgressThrottle{1, core::Duration::zero()};
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    auto unsafe = rec.cb.onUnsafePath;
    rec.cb.onUnsafePath = [&elsewhere, caller, unsafe](const std::string& p, const std::string& r) {
      elsewhere |= std::this_thread::get_id() != caller;
      unsafe(p, r);
    };
    auto m = GenerateManifestWithCallbacks(t.root(), "t", 0, &rec.cb);
    EXPECT_FALSE(elsewhere) << "a callback ran on a worker";
    return m;
  };
  Recorder one, four;
  auto a = build(1, one);
  auto b = build(4, four);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(schema::EncodeManifest(*b), schema::EncodeManifest(*a));
  EXPECT_EQ(b->leftOut.size(), 1u);
  EXPECT_EQ(four.unsafe, one.unsafe);
  EXPECT_EQ(four.unsafe.size(), 9u);
  EXPECT_EQ(four.large, one.large);
  EXPECT_EQ(four.large.size(), 4u);
  ASSERT_FALSE(four.progress.empty());
  for (size_t i = 1; i < four.progress.size(); ++i) {
    EXPECT_GE(four.progress[i][0], four.progress[i - 1][0]);
    EXPECT_GE(four.progress[i][1], four.progress[i - 1][1]);
  }
  EXPECT_EQ(four.progress.back(), one.progress.back());
}

TEST(GenerateManifest, Failures) {
  EXPECT_EQ(GenerateManifest("", "t", 0).error().Message(), "source path is required");
  TempTree t;
  auto missing = GenerateManifest(t.path("missing"), "t", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to read directory " + t.path("missing") + ": open " +
                                           t.path("missing") + ": no such file or directory");
}

TEST(GenerateManifest, UnreadableFolders) {
  TempTree t;
  t.file("A/X/ok.txt", 1);
  t.file("A/X/locked/secret.txt", 1);
  t.file("B/Y/1.txt", 1);
  ASSERT_EQ(::chmod(t.path("A/X/locked").c_str(), 0), 0);
  orlank::testing::WithoutPermissionBypass([&] {
    // Inside a client: left out.
    auto m = GenerateManifest(t.root(), "t", 1);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*m->clients.at("A/X"), (ClientFileList{{"ok.txt", 1, false}}));
  });
  ASSERT_EQ(::chmod(t.path("B").c_str(), 0), 0);
  orlank::testing::WithoutPermissionBypass([&] {
    // An intermediary level at depth 1: the whole build fails.
    auto m = GenerateManifest(t.root(), "t", 1);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(),
              "failed to read directory " + t.path("B") + ": open " + t.path("B") + ": permission denied");
  });
}

TEST(RescanClientFolders, ReplacesNamedAndAddsNewClients) {
  TempTree t;
  t.file("A/1.txt", 1);
  t.file("B/2.txt", 2);
  t.file("Gone/3.txt", 3);
  t.file("GoneNamed/4.txt", 4);
  schema::Manifest first;
  {
    ClockPin pin(1000);
    first = *GenerateManifest(t.root(), "tenant", 0);
  }
  const auto keptB = first.clients.at("B");
  const std::string before = schema::EncodeManifest(first);

  t.file("A/new.txt", 5);  // A is named: its list is rebuilt
  t.file("B/new.txt", 6);  // B is not named: kept as it was
  t.file("C/7.txt", 7);    // new since the first build: added
  ASSERT_TRUE(core::RemoveAll(t.path("Gone")));
  ASSERT_TRUE(core::RemoveAll(t.path("GoneNamed")));
  ClockPin pin(2000);
  Recorder rec;
  rec.cb.throttle = fileops::ProgressThrottle{200, core::Duration::zero()};
  rec.cb.scanWorkers = 1;
  auto m = RescanClientFolders(&first, t.root(), {"A", "GoneNamed", "NotThere"}, 0, &rec.cb);
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<std::string> names;
  for (const auto& [n, files] : m->clients) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "Gone"}));
  EXPECT_EQ(*m->clients.at("A"), (ClientFileList{{"1.txt", 1, false}, {"new.txt", 5, false}}));
  EXPECT_EQ(m->clients.at("B"), keptB);  // the very same list, shared
  EXPECT_EQ(m->summary, (schema::Summary{4, 5, 1 + 5 + 2 + 3 + 7}));
  EXPECT_EQ(m->tenantID, "tenant");
  EXPECT_EQ(m->generatedAt, "1970-01-01T00:33:20Z");
  EXPECT_EQ(schema::EncodeManifest(first), before);  // the existing manifest is untouched
  // Every discovered client counts as started; only A and C are walked.
  EXPECT_EQ(rec.progress, (std::vector<std::array<int64_t, 3>>{
                              {1, 0, 3}, {1, 1, 3}, {1, 2, 3}, {3, 2, 3}, {3, 3, 3}}));

  auto same = RescanClientFolders(&*m, t.root(), {"Nope"}, 0, nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->summary, m->summary);
  EXPECT_EQ(same->clients, m->clients);

  EXPECT_EQ(RescanClientFolders(nullptr, t.root(), {"A"}, 0, nullptr).error().Message(),
            "existing manifest is required for targeted rescan");
  EXPECT_EQ(RescanClientFolders(&first, "", {"A"}, 0, nullptr).error().Message(), "source path is required");
}

}  // namespace
}  // namespace orlank::extractors::local
