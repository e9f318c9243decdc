// The extract flow against real folders: part selection on sparse files,
// exclusions, skipped files and their register, the retry rules of a part
// upload against a scripted storage, the part estimate, refused extract IDs,
// a vanished source, and no part file left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent/chunk.h"
#include "agent/file_stream.h"
#include "agent/extract_upload.h"
#include "core/fs.h"
#include "fakes.h"
#include "http/status.h"
#include "shellutil/events.h"
#include "skipped/store.h"

namespace orlank::agent {
namespace {

namespace fs = std::filesystem;
using testing::Capture;
using testing::FakeService;
using testing::FakeURLs;
using testing::RecordingClock;
using testing::ScriptedStorage;

constexpr int64_t MiB = 1 << 20;
// The shift is done in 64 bits because the tests also use 2 * GiB + 1 and 3 * GiB, which no longer
// fit a 32-bit int.
constexpr int64_t GiB = int64_t{1} << 30;

// A source folder, a temp folder for parts and a settings folder for the
// register, all removed afterwards.
class ExtractTest : public ::testing::Test {
 protected:
  // Each test gets its own root, so tests share neither files nor register. AppData is redirected
  // before a test body runs, because the register the tests read back through skipped::Load()
  // lives below it.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orlank-extract-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    source = root_ + "/source";
    parts = root_ + "/parts";
    fs::create_directories(source);
    fs::create_directories(parts);
    fs::create_directories(root_ + "/appdata");
    // The old value is copied into a string before setenv runs, since the pointer getenv returns
    // may not outlive a change of the variable. An unset variable is remembered as "".
    oldAppData_ = std::getenv("AppData") ? std::getenv("AppData") : "";
    ::setenv("AppData", (root_ + "/appdata").c_str(), 1);
  }
  void TearDown() override {
    // An empty saved value means there is nothing to put back, so the variable is removed and the
    // path of a deleted folder does not stay behind for the next test.
    if (oldAppData_.empty()) ::unsetenv("AppData");
    else ::setenv("AppData", oldAppData_.c_str(), 1);
    fs::remove_all(root_);
  }
  // A file of `size` bytes: sparse (no data written) unless content is given.
  void file(const std::string& rel, int64_t size, char fill = 0) {
    // rel may hold folders, as in "client/sub/c.txt"; missing ones are created first because
    // ofstream does not create them.
    const fs::path p = fs::path(source) / rel;
    fs::create_directories(p.parent_path());
    // resize_file needs an existing file, so an empty one is created first. The branch with
    // content opens it again and truncates it.
    std::ofstream(p).close();
    // Growing an empty file leaves a hole, so a file of 3 GiB costs next to no disk space or time.
    // Tests that look at uploaded content or real packing pass a fill character instead.
    if (fill == 0) {
      fs::resize_file(p, static_cast<uintmax_t>(size));
    } else {
      // The whole content is built in memory first, so this branch is for sizes of a few MiB, not
      // for the GiB cases.
      std::ofstream(p, std::ios::binary) << std::string(static_cast<size_t>(size), fill);
    }
  }
  // Counts only names with the prefix of part files, so any other file in the temp folder does not
  // disturb the "nothing left behind" checks. Each comparison adds 0 or 1.
  size_t partFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(parts)) n += e.path().filename().string().starts_with("orlank-extract-part-");
    return n;
  }
  // Builds the pipeline most flow tests use: retry waits go to the fixture's clock, where Waits()
  // can be compared, and parts go to the folder partFiles() looks at. Tests that need another sink
  // or a real wait fill in ExtractOptions themselves.
  FolderExtractPipeline pipeline(std::shared_ptr<FakeService> svc, std::shared_ptr<FakeURLs> urls,
                                 int64_t budget = kPartByteBudget) {
    ExtractOptions o;
    o.partBudget = budget;
    o.sleep = clock.Func();
    o.tempDir = parts;
    return FolderExtractPipeline(std::move(svc), std::move(urls), "tenant-1", o);
  }
  // Keeps only the last path component, so "sub/keep2.txt" and "keep2.txt" look the same here. A
  // test that cares about the folder has to compare the path as well.
  static std::vector<std::string> names(const Selection& sel) {
    std::vector<std::string> out;
    for (size_t i = 0; i < sel.size(); ++i) out.push_back(fs::path(sel[i].path).filename().string());
    return out;
  }

  std::string root_, source, parts, oldAppData_;
  // The waits add up over a whole test. A test that loops over cases clears them at the start of
  // each one, or the second case would see the waits of the first.
  RecordingClock clock;
};

// ---- selection ------------------------------------------------------------------

TEST_F(ExtractTest, SelectionFollowsTheBudgetAndTheSizeLimit) {
  // One folder and the parts it must split into. File names are relative to "client"; parts and
  // skipped list the names in the order the walk is expected to meet them.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;
    int64_t budget;
    std::vector<std::vector<std::string>> parts;
    std::vector<std::string> skipped;
  };
  // A part takes files in order until the next would pass the budget. With 1 GiB, 600 + 600 = 1200
  // MiB is too much, so b opens part two, where 600 + 100 = 700 MiB fits. A file above the budget
  // but within the 2 GiB limit gets a part to itself: 1.5 GiB ends the part holding a, and c
  // starts another.
  const std::vector<Case> cases = {
      {"600/600/100 MiB", {{"a", 600 * MiB}, {"b", 600 * MiB}, {"c", 100 * MiB}}, GiB, {{"a"}, {"b", "c"}}, {}},
      {"1.5 GiB alone", {{"a", 10}, {"b", GiB + GiB / 2}, {"c", 10}}, GiB, {{"a"}, {"b"}, {"c"}}, {}},
      // 1000 + 1024 + 2 × 128 = 2280: exactly the budget closes the part.
      {"exact budget", {{"a", 1000}, {"b", 1024}, {"c", 1}}, 2280, {{"a", "b"}, {"c"}}, {}},
      {"exact 2 GiB packed", {{"a", 2 * GiB}}, GiB, {{"a"}}, {}},
      {"2 GiB + 1 skipped", {{"a", 2 * GiB + 1}, {"b", 5}}, GiB, {{"b"}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the case before would otherwise be selected again, since all cases use the same
    // folder.
    fs::remove_all(source + "/client");
    for (const auto& [n, size] : c.files) file("client/" + n, size);
    auto b = StreamingChunkBuilder::Open(source, "client");
    ASSERT_TRUE(b) << b.error().Message();
    // The callback is set before the first SelectEntries because files are judged while they are
    // being selected; a skip reported earlier would be lost.
    std::vector<std::pair<std::string, std::string>> skips;
    (*b)->SetOnSkip([&](const std::string& p, const std::string& r) { skips.emplace_back(p, r); });
    std::vector<std::vector<std::string>> got;
    // An empty selection is the end of the folder. Each call goes on where the one before stopped,
    // so the loop gathers all the parts in order.
    for (;;) {
      auto sel = (*b)->SelectEntries(c.budget);
      ASSERT_TRUE(sel) << sel.error().Message();
      if (sel->empty()) break;
      got.push_back(names(*sel));
    }
    EXPECT_EQ(got, c.parts);
    ASSERT_EQ(skips.size(), c.skipped.size());
    for (size_t i = 0; i < skips.size(); ++i) {
      EXPECT_EQ(skips[i].first, c.skipped[i]);
      // The literal is 2 GiB + 1, the size of the one over-size file in the table. Another skipped
      // size would need its own text here.
      EXPECT_EQ(skips[i].second, "file size 2147483649 bytes exceeds maximum of 2147483648 bytes");
    }
    // The count walks the folder apart from the builder, and both must agree on what is over-size.
    // In the last case it gives files = 2 and oversize = 1, although only b is packed.
    auto st = GatherFolderStats(source, "client");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->files, static_cast<int64_t>(c.files.size()));  // over-size files are counted
    EXPECT_EQ(st->oversize, static_cast<int64_t>(c.skipped.size()));
  }
}

TEST_F(ExtractTest, ExcludedNamesAreNeitherStreamedNorCounted) {
  // Only the first two files may come through. The rest cover a leading dot on a file, on a folder
  // and on the extract folder itself, the excluded names in unusual letter case, and a symbolic
  // link to a file that would be accepted under its own name.
  file("client/keep.txt", 3);
  file("client/sub/keep2.txt", 4);
  file("client/.hidden", 5);
  file("client/DESKTOP.INI", 6);
  file("client/x.SvData", 7);
  file("client/.git/config", 8);
  file(".dot/a.txt", 9);
  fs::create_symlink(source + "/client/keep.txt", source + "/client/link.txt");

  auto b = StreamingChunkBuilder::Open(source, "client");
  ASSERT_TRUE(b);
  auto sel = (*b)->SelectEntries(GiB);
  ASSERT_TRUE(sel);
  EXPECT_EQ(names(*sel), (std::vector<std::string>{"keep.txt", "keep2.txt"}));
  // names() drops the folder, so the full path is checked here to show that the file in the
  // subfolder was reached where it really is.
  EXPECT_EQ((*sel)[1].path, source + "/client/sub/keep2.txt");
  EXPECT_EQ((*sel)[1].size, 4);
  auto st = GatherFolderStats(source, "client");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->files, 2);
  // 3 + 4 bytes of the two kept files. A single excluded file counted by mistake would change the
  // sum.
  EXPECT_EQ(st->bytes, 7);

  // The extract folder's own name falls under the rule too: opening ".dot" succeeds, but its a.txt
  // is not handed out and is not counted.
  auto dot = StreamingChunkBuilder::Open(source, ".dot");
  ASSERT_TRUE(dot);
  auto none = (*dot)->SelectEntries(GiB);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(GatherFolderStats(source, ".dot")->files, 0);
}

// The count's listing stands in for a second walk of the folder: the stream
// it feeds must give what a walk gives, in the same order.
TEST_F(ExtractTest, TheCountsListingStreamsWhatAWalkStreams) {
  // Files are created out of order on purpose, with a subfolder, three excluded entries and a name
  // holding a space and a non-ASCII letter, so that order, exclusion and raw bytes are all
  // compared. Four files remain: a/z.txt, b.txt, big and the last one.
  file("client/b.txt", 3);
  file("client/a/z.txt", 4);
  file("client/a/.hidden", 5);
  file("client/Desktop.ini", 6);
  file("client/.git/config", 8);
  // The stream itself does not apply the size limit, so this file is among the four. Leaving it
  // out is the builder's job.
  file("client/big", 3 * GiB);
  file("client/c d \xc3\xa9.txt", 7);
  // Next() returns nothing at the end and may do so after a failure too, so Err() is checked once
  // the loop is over. Without that, a broken walk would pass for a short folder.
  auto drain = [](FileStream& s) {
    std::vector<std::pair<std::string, int64_t>> out;
    while (auto e = s.Next()) out.emplace_back(e->path, e->size);
    EXPECT_FALSE(s.Err());
    return out;
  };
  auto st = GatherFolderStats(source, "client");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->listing);
  EXPECT_EQ(st->listing->size(), 4u);
  auto walked = FileStream::Open(source, "client");
  auto replayed = FileStream::Replay(source, "client", st->listing);
  ASSERT_TRUE(walked && replayed);
  const auto want = drain(**walked);
  // The size is asserted before want[0] is read, which would be undefined on an empty vector.
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(want[0].first, source + "/client/a/z.txt");
  EXPECT_EQ(drain(**replayed), want);

  // Closed part-way, a replay hands out nothing more.
  auto again = FileStream::Replay(source, "client", st->listing);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Next());
  (*again)->Close();
  EXPECT_FALSE((*again)->Next());
  // The folder itself is checked as for a walk.
  fs::remove_all(source + "/client");
  // A plain file takes the place of the folder while the listing is still in hand. Replay must
  // refuse to open and not hand out paths that no longer exist.
  file("client", 1);
  auto notDir = FileStream::Replay(source, "client", st->listing);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "path is not a directory: " + source + "/client");
}

// Entries must lie strictly below the folder: a path elsewhere and the folder's own path are both
// turned down. What add() accepts has to come back with its full path.
TEST(FolderListingTest, HoldsOnlyFilesBelowItsFolderAndGivesUpAtItsBound) {
  FolderListing l("/src/client/");
  EXPECT_FALSE(l.add("/src/other/a", 1));
  EXPECT_FALSE(l.add("/src/client/", 1));
  ASSERT_TRUE(l.add("/src/client/a/b", 5));
  EXPECT_EQ(l[0].path, "/src/client/a/b");
  EXPECT_EQ(l[0].size, 5);
  const std::string name(100, 'n');
  // Adds the same path until the listing refuses. Duplicates are therefore accepted, and the loop
  // ends only because the listing has a bound.
  while (l.add("/src/client/" + name, 1)) {
  }
  // Well over half the bound is used before it gives up, and never more.
  EXPECT_GT(l.size(), kListingMaxBytes / 2 / (name.size() + 12));
  // Each entry is reckoned as its path below the folder plus 12 bytes: 3 + 12 for "a/b" and 100 +
  // 12 for each long name. The check above uses the same 112 bytes, so at least kListingMaxBytes /
  // 224 entries must have fitted.
  EXPECT_LE(3 + 12 + (l.size() - 1) * (name.size() + 12), kListingMaxBytes);
  // The refused add must leave the listing as it was, with its last accepted entry still readable.
  EXPECT_EQ(l[l.size() - 1].path, "/src/client/" + name);
}

// A part list larger than what stays in memory goes to a temporary file and
// comes back whole and in order, also when read again from the start.
TEST_F(ExtractTest, ALargePartListComesBackWhole) {
  const std::string longName(120, 'n');
  // The long names alone come to about twice what stays in memory, whatever the constant is set
  // to, so the list has to spill. The extra 7 keep the count from being a plain multiple of the
  // limit.
  const size_t count = kSelectionInMemory / longName.size() * 2 + 7;
  std::vector<std::string> want;
  for (size_t i = 0; i < count; ++i) {
    // Zero padding makes name order equal to number order, so want can be filled in creation order
    // and compared with the walk. Example: i = 1234 gives "d01/" and a name ending in
    // "-001234.txt". The two folder digits keep this true up to 100 000 files.
    const std::string rel = fmt::format("d{:02}/{}-{:06}.txt", i / 1000, longName, i);
    // Sizes run from 0 to 49 and repeat, so a size attached to the wrong record shows up, and the
    // whole list still fits one part of 1 GiB.
    file("client/" + rel, static_cast<int64_t>(i % 50));
    want.push_back(source + "/client/" + rel);
  }
  auto b = StreamingChunkBuilder::Open(source, "client");
  ASSERT_TRUE(b);
  auto sel = (*b)->SelectEntries(GiB);
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->size(), count);
  // The second round jumps from the last entry back to the first, which needs the spilled records
  // to be readable again and not just once in passing.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < count; ++i) {
      const FileEntry e = (*sel)[i];
      ASSERT_EQ(e.path, want[i]) << i;
      ASSERT_EQ(e.size, static_cast<int64_t>(i % 50)) << i;
    }
  }
  EXPECT_EQ((*sel)[count / 2].path, want[count / 2]);  // back into the spilled records
  // Moving has to take the temporary file along with the entries in memory; the last record is
  // read through the new owner to show it.
  Selection moved = std::move(*sel);
  EXPECT_EQ(moved[count - 1].path, want[count - 1]);
}

TEST_F(ExtractTest, AFileDeletedBeforePackingIsSkippedAndThePartGoesOn) {
  file("client/a.txt", 100, 'a');
  file("client/b.txt", 100, 'b');
  auto b = StreamingChunkBuilder::Open(source, "client");
  ASSERT_TRUE(b);
  std::vector<std::pair<std::string, std::string>> skips;
  (*b)->SetOnSkip([&](const std::string& p, const std::string& r) { skips.emplace_back(p, r); });
  // Limits the deletion to the first progress call. That call comes at the start of the part, when
  // both files are already selected but not yet packed, which is the gap this test is about.
  bool deleted = false;
  auto chunk = (*b)->NextChunk(nullptr, GiB, [&](int64_t, int64_t, const std::string&) {
    if (!deleted) fs::remove(source + "/client/b.txt");
    deleted = true;
  }, parts);
  ASSERT_TRUE(chunk) << chunk.error().Message();
  // The skip names the file relative to the extract folder, while names inside the zip start with
  // that folder, as in "client/a.txt".
  EXPECT_EQ(skips, (std::vector<std::pair<std::string, std::string>>{{"b.txt", "file not found"}}));
  // A zip stores its entry names uncompressed, so a plain text search finds them without
  // unpacking.
  std::string zip = *core::ReadFile(chunk->zipPath);
  EXPECT_NE(zip.find("client/a.txt"), std::string::npos);
  EXPECT_EQ(zip.find("client/b.txt"), std::string::npos);
  // A finished part belongs to the caller, who has to delete it. The builder cleans up by itself
  // only when a part fails.
  fs::remove(chunk->zipPath);
  // The missing file is used up with the first part and is not offered again, so the next call
  // reports the end of the stream.
  EXPECT_TRUE((*b)->NextChunk(nullptr, GiB, nullptr, parts).error().Is(kErrEndOfStream));
  EXPECT_EQ(partFiles(), 0u);
}

TEST_F(ExtractTest, ASourceRemovedDuringPackingFailsThePartAsUnreachable) {
  file("client/a.txt", 100, 'a');
  file("client/b.txt", 100, 'b');
  auto b = StreamingChunkBuilder::Open(source, "client");
  ASSERT_TRUE(b);
  // Here the whole source goes, not one file. Skipping each file as "file not found" would give an
  // empty part and a folder that looks finished, so the part must fail instead. Removing an
  // already removed folder on later calls does nothing.
  auto chunk = (*b)->NextChunk(nullptr, GiB, [&](int64_t, int64_t, const std::string&) { fs::remove_all(source); }, parts);
  ASSERT_FALSE(chunk);
  // UnreachablePath() is how a caller tells this failure from others; it yields the folder of the
  // extract, not the file that was being read.
  EXPECT_EQ(UnreachablePath(chunk.error()), source + "/client");
  EXPECT_EQ(chunk.error().Message(), "source drive unreachable: " + source + "/client");
  EXPECT_EQ(partFiles(), 0u);
}

// NextChunk's progress runs once per block packed (the zip writer's block
// callback), so it counts blocks: once the run's context ends, no further
// block is packed, the part fails with the context's error and its file goes.
// A part built ahead on a context already ended delivers that error too.
TEST_F(ExtractTest, PackingStopsAtTheNextBlockOnceTheRunIsCancelled) {
  file("client/a.bin", 2 * MiB, 'a');
  file("client/b.bin", 30 * MiB, 'b');
  // Cancels after the first, the second and a later block. The 32 MiB of input have to give at
  // least nine blocks, or the last round would never cancel.
  for (const int cancelAt : {1, 2, 9}) {
    SCOPED_TRACE(cancelAt);
    auto b = StreamingChunkBuilder::Open(source, "client");
    ASSERT_TRUE(b);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    int blocks = 0, afterCancel = 0;
    auto chunk = (*b)->NextChunk(ctx, GiB, [&](int64_t packed, int64_t, const std::string& path) {
      // Counted before anything else in the callback, so that any call made after the cancel shows
      // up, whether it belongs to a block or not.
      if (ctx->Done()) ++afterCancel;
      // The call at the start of the part and the one after each file name a
      // path or report nothing packed; the others follow a block.
      if (packed == 0 || !path.empty()) return;
      // The cancel happens inside the callback of a block, on the packing path itself, so the
      // number of blocks is exact and does not depend on timing.
      if (++blocks == cancelAt) cancel();
    }, parts);
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(chunk.error().Is(core::kCanceled)) << chunk.error().Message();
    EXPECT_EQ(afterCancel, 0);
    EXPECT_EQ(blocks, cancelAt);
    EXPECT_EQ(partFiles(), 0u);
  }
  auto b = StreamingChunkBuilder::Open(source, "client");
  ASSERT_TRUE(b);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  // The future gets a plain pointer to the builder, so b has to outlive it; declared first, it is
  // also destroyed last.
  auto f = StartChunkFuture(ctx, EventSink(), b->get(), "client", 1, 1, GiB, parts);
  // Get() hands the failure back inside the result, so err has to be checked before zipPath means
  // anything. On failure the path is empty and the caller has nothing to delete.
  auto r = f->Get();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(core::kCanceled)) << r.err->Message();
  EXPECT_TRUE(r.zipPath.empty());
  EXPECT_EQ(partFiles(), 0u);
}

TEST_F(ExtractTest, WaitingForAFolder) {
  // A file where a folder is expected is a final answer, because waiting cannot turn it into a
  // folder. Only a missing path is tried again, since a drive may come back.
  file("afile", 1);
  EXPECT_EQ(WaitForFolderAccess(nullptr, source + "/afile", "extract", clock.Func()).error().Message(),
            "extract target is not a directory: " + source + "/afile");
  // Checked before the second call, because the clock keeps adding to one list.
  EXPECT_TRUE(clock.Waits().empty());
  auto missing = WaitForFolderAccess(nullptr, source + "/missing", "extract", clock.Func());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos) << missing.error().Message();
  using std::chrono::seconds;
  // Five looks with four doubling waits between them, 30 seconds in all. There is no wait after
  // the last look.
  EXPECT_EQ(clock.Waits(), (std::vector<core::Duration>{seconds(2), seconds(4), seconds(8), seconds(16)}));
}

// ---- the flow -------------------------------------------------------------------

std::vector<std::string> progressLine(const std::vector<testing::Event>& evs) {
  // Turns captured events into short lines such as "presign 2/4", so that a whole run can be
  // compared as one list. Events other than progress keep their bare name.
  std::vector<std::string> out;
  for (const auto& e : evs) {
    if (e.name != "agent:progress") {
      out.push_back(e.name);
      continue;
    }
    const auto& a = e.arg;
    // value() gives the default for a missing key, so an upload event without a step reads as step
    // 0 and is dropped here. How many of these come depends on the transfer, so they cannot be
    // part of a fixed list.
    if (a.value("stage", "") == "upload" && a.value("step", 0) == 0) continue;  // byte events
    // Packing runs in a task of its own, ahead of the upload, so its events may fall between any
    // others. They are checked separately where they matter.
    if (a.value("stage", "") == "zip") continue;
    out.push_back(a.value("stage", "") + " " + std::to_string(a.value("step", 0)) + "/" +
                  std::to_string(a.value("steps", 0)));
  }
  return out;
}

TEST_F(ExtractTest, ThreeSmallFilesMakeOnePartAndTheEventsComeInOrder) {
  Capture cap;
  ScriptedStorage storage;
  file("client/a.txt", 10, 'a');
  file("client/b.pdf", 10, 'b');
  file("client/sub/c.txt", 10, 'c');
  auto svc = std::make_shared<FakeService>();
  auto urls = std::make_shared<FakeURLs>();
  urls->urls = {storage.URL("/bucket-host/tenant/part1.zip")};
  auto o = pipeline(svc, urls);
  auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 3));
  ASSERT_TRUE(next) << next.error().Message();

  // With n parts there are 3n + 1 steps: building, presigning and uploading each part, then one
  // closing step. One part gives 4, and "prepare" takes the place of building part 1.
  EXPECT_EQ(progressLine(cap.Events()),
            (std::vector<std::string>{"agent:extract:start", "prepare 1/4", "presign 2/4", "upload 3/4",
                                      "finalize 4/4", "agent:extract:completed"}));
  EXPECT_EQ(cap.Named("agent:extract:completed").at(0).arg, core::Json({{"id", "client"}, {"files", 3}}));
  ASSERT_EQ(svc->Patches().size(), 2u);
  EXPECT_EQ(svc->Patches()[0].status, "uploaded");
  // The key is the path of the upload URL without its leading slash. "uploaded" is reported for
  // the part before "completed" is reported for the folder.
  EXPECT_EQ(svc->Patches()[0].uploadKey, "bucket-host/tenant/part1.zip");
  EXPECT_EQ(svc->Patches()[1].status, "completed");
  const auto puts = storage.Puts();
  ASSERT_EQ(puts.size(), 1u);
  const auto& body = puts[0].body;
  for (const char* n : {"client/a.txt", "client/b.pdf", "client/sub/c.txt"}) EXPECT_NE(body.find(n), std::string::npos);
  EXPECT_EQ(puts[0].contentType, "application/zip");
  EXPECT_EQ(urls->requests.at(0).second, "package");
  EXPECT_TRUE(urls->requests.at(0).first.starts_with("orlank-extract-part-"));
  // A presigned URL lets whoever holds it write to the storage, so its signature must not turn up
  // in anything that was captured.
  EXPECT_EQ(cap.Everything().find(ScriptedStorage::kSignature), std::string::npos);
  EXPECT_EQ(partFiles(), 0u);
}

// A run handed a sink of its own sends it everything (zip, presign and upload
// progress from the packing task and the PUT included) and the window nothing.
TEST_F(ExtractTest, EveryEventOfTheRunGoesToTheSinkItIsHanded) {
  // Set up only to prove a negative: events sent through the default route would end up here.
  Capture window;
  // The sink is called from the packing task as well as from the run, so seen needs a lock while
  // the run is going.
  std::mutex mu;
  std::vector<std::string> seen;
  EventSink sink([&](const core::ContextPtr&, const std::string& name, const shellutil::EventArgs& args) {
    std::lock_guard lk(mu);
    if (name != "agent:progress") {
      seen.push_back(name);
      return;
    }
    // The PUT's own progress is the one that counts bytes.
    const auto& a = args.at(0);
    seen.push_back(a["stage"].get<std::string>() + (a.contains("bytes") ? " bytes" : ""));
  });
  ScriptedStorage storage;
  file("client/a.txt", 10, 'a');
  file("client/big", 3 * GiB);  // over the size limit: an "agent:extract:skipped"
  auto svc = std::make_shared<FakeService>();
  Instruction withStats = testing::instr("wait");
  withStats.stats = serviceapi::AgentStats{1, 2, 3, 4, 5};
  // The first PATCH is answered with statistics; passing those on is what produces the
  // "agent:stats" event expected below.
  svc->patchAnswers = {{withStats, std::nullopt, std::nullopt}};
  auto urls = std::make_shared<FakeURLs>();
  urls->urls = {storage.URL("/part1.zip")};
  // The options are filled in by hand because the fixture's pipeline() has no parameter for a
  // sink.
  ExtractOptions o;
  o.sleep = clock.Func();
  o.tempDir = parts;
  FolderExtractPipeline p(svc, urls, "tenant-1", o, sink);
  ASSERT_TRUE(p.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 2)));

  EXPECT_TRUE(window.Events().empty());
  // A set, because neither the order nor the number of events is fixed when packing and uploading
  // overlap. Only the presence of each kind is checked.
  std::set<std::string> kinds(seen.begin(), seen.end());
  for (const char* want : {"agent:extract:start", "prepare", "zip bytes", "presign", "upload", "upload bytes", "finalize",
                           "agent:stats",
                           "agent:extract:completed", "agent:extract:skipped"}) {
    EXPECT_TRUE(kinds.contains(want)) << want;
  }
}

TEST_F(ExtractTest, AnEstimateOfTwoThatNeedsThreeIsShownAsThreeOfThree) {
  Capture cap;
  ScriptedStorage storage;
  // 3 × 600 KiB: (1800 KiB + 384) / 1 MiB → 2 parts estimated; each file is a part.
  for (const char* n : {"a", "b", "c"}) file(std::string("client/") + n, 600 * 1024, 'x');
  auto svc = std::make_shared<FakeService>();
  auto urls = std::make_shared<FakeURLs>();
  urls->urls = {storage.URL("/p.zip")};
  // With a budget of 1 MiB, two files of 600 KiB make 1200 KiB and do not fit together, so the
  // real number of parts is three.
  auto o = pipeline(svc, urls, MiB);
  ASSERT_TRUE(o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 3)));
  // The total follows 3n + 1: 7 while two parts are expected, 10 once a third turns up. Part p
  // presigns at step 3p - 1 and uploads at 3p, so part 3 uses 8 and 9. Steps already shown keep
  // their number; only the total grows.
  EXPECT_EQ(progressLine(cap.Events()),
            (std::vector<std::string>{"agent:extract:start", "prepare 1/7", "presign 2/7", "upload 3/7",
                                      "presign 5/7", "upload 6/7", "presign 8/10", "upload 9/10",
                                      "finalize 10/10", "agent:extract:completed"}));
  // The checks inside the loop run only if such an event exists, so the flag keeps the test from
  // passing when there is none.
  bool sawPart3Zip = false;
  for (const auto& e : cap.Named("agent:progress")) {
    if (e.arg.value("stage", "") == "zip" && e.arg.value("part", 0) == 3) {
      sawPart3Zip = true;
      EXPECT_EQ(e.arg.value("partTotal", 0), 3);
      EXPECT_EQ(e.arg.value("step", 0), 7);
      EXPECT_EQ(e.arg.value("steps", 0), 10);
      EXPECT_TRUE(e.arg.value("message", "").starts_with("(3 of 3)"));
    }
  }
  EXPECT_TRUE(sawPart3Zip);
  EXPECT_EQ(svc->PatchStatuses(), (std::vector<std::string>{"uploaded", "uploaded", "uploaded", "completed"}));
  EXPECT_EQ(storage.Puts().size(), 3u);
  EXPECT_EQ(partFiles(), 0u);
}

TEST_F(ExtractTest, UploadRetryRules) {
  using std::chrono::seconds;
  // The storage's answers in order and what the run must make of them. waits holds only the pauses
  // between attempts, and failStatus is empty when the upload succeeds in the end.
  struct Case {
    const char* name;
    std::vector<ScriptedStorage::Answer> script;
    size_t puts;
    std::vector<core::Duration> waits;
    std::vector<std::string> patches;
    std::optional<int> failStatus;
  };
  // A 503 is tried up to five times with doubling waits. A 404 will not get better and ends at
  // once. A 403 means the URL is no longer accepted, so a new one is fetched and used without a
  // wait, which is why that case has two PUTs and no waits.
  const std::vector<Case> cases = {
      {"503 four times then 200", {{503}, {503}, {503}, {503}, {200}}, 5,
       {seconds(2), seconds(4), seconds(8), seconds(16)}, {"uploaded", "completed"}, std::nullopt},
      {"503 five times", {{503}, {503}, {503}, {503}, {503}}, 5,
       {seconds(2), seconds(4), seconds(8), seconds(16)}, {"error"}, 503},
      {"404 once", {{404}}, 1, {}, {"error"}, 404},
      {"403 renewed", {{403}, {200}}, 2, {}, {"uploaded", "completed"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    ScriptedStorage storage;
    clock.waits.clear();
    fs::remove_all(source + "/client");
    file("client/a.txt", 10, 'a');
    storage.Script(c.script);
    auto svc = std::make_shared<FakeService>();
    auto urls = std::make_shared<FakeURLs>();
    // The second URL is for a renewal. Retries after a 503 stay with the first, so the key
    // reported later shows which one was used.
    urls->urls = {storage.URL("/old/key.zip"), storage.URL("/new/key.zip")};
    auto o = pipeline(svc, urls);
    auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 1));
    EXPECT_EQ(storage.Puts().size(), c.puts);
    EXPECT_EQ(clock.Waits(), c.waits);
    EXPECT_EQ(svc->PatchStatuses(), c.patches);
    // One log line for each pause. Renewing a URL after a 403 is not logged as a failed attempt.
    EXPECT_EQ(cap.LinesWith("upload attempt failed, retrying"), c.waits.size());
    if (c.failStatus) {
      // Handed to the service, whose answer is what comes next.
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(svc->Patches().back().message, "upload failed: status " + std::to_string(*c.failStatus));
      EXPECT_EQ(cap.LinesWith("upload failed after all retries"), 1u);
      ASSERT_EQ(cap.Named("agent:error").size(), 1u);
      EXPECT_TRUE(cap.Named("agent:error")[0].arg.get<std::string>().starts_with("upload error: "));
    } else {
      ASSERT_TRUE(next) << next.error().Message();
      // The key comes from the URL of the attempt that succeeded.
      const char* key = std::string(c.name) == "403 renewed" ? "new/key.zip" : "old/key.zip";
      EXPECT_EQ(svc->Patches()[0].uploadKey, key);
    }
    EXPECT_EQ(cap.Everything().find(ScriptedStorage::kSignature), std::string::npos);
    EXPECT_EQ(partFiles(), 0u);
  }
}

TEST_F(ExtractTest, CancellingTheRunEndsTheWaitBetweenAttempts) {
  ScriptedStorage storage;
  // More failures than the test should ever use up, so the upload cannot succeed and end the run
  // before the cancel does.
  storage.Script({{503}, {503}, {503}, {503}, {503}});
  file("client/a.txt", 10, 'a');
  auto svc = std::make_shared<FakeService>();
  auto urls = std::make_shared<FakeURLs>();
  urls->urls = {storage.URL("/k.zip")};
  // No sleep function is given, unlike in pipeline(), so the pipeline waits in real time. The
  // first pause lasts hours, and only the cancel can end it within the test.
  ExtractOptions o;
  o.tempDir = parts;
  o.retryUnit = std::chrono::hours(1);  // the real, cancellable wait
  FolderExtractPipeline p(svc, urls, "tenant-1", o);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Waits for the first PUT to arrive, so that the cancel hits a run that is already uploading and
  // not one still being prepared.
  std::thread stopper([&, cancel = cancel] {
    while (storage.Puts().empty()) std::this_thread::yield();
    cancel();
  });
  auto next = p.Run(ctx, "agent-1", source, testing::instr("extract", "client", 1));
  stopper.join();
  EXPECT_FALSE(next);
  // The cancel comes from another thread while the first attempt may still be under way, so the
  // check sets an upper bound and not an exact count.
  EXPECT_LE(storage.Puts().size(), 2u);
  EXPECT_EQ(partFiles(), 0u);
}

TEST_F(ExtractTest, FoldersWithNothingToUploadAreFinished) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;
    // The number in the completed event. Over-size files belong to it, so a folder with two of
    // them reports 2 although nothing was uploaded.
    int64_t completedFiles;
    size_t skipped;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, 0},
      {"every file over 2 GiB", {{"big1", 3 * GiB}, {"big2", 2 * GiB + 1}}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    fs::remove_all(source + "/client");
    // Needed for the empty case, where no call to file() would create the folder.
    fs::create_directories(source + "/client");
    for (const auto& [n, s] : c.files) file("client/" + n, s);
    auto svc = std::make_shared<FakeService>();
    svc->patchAnswers.push_back({testing::instr("wait")});
    auto urls = std::make_shared<FakeURLs>();
    auto o = pipeline(svc, urls);
    auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 0));
    ASSERT_TRUE(next) << next.error().Message();
    // Two layers: the run succeeded, and the service's answer to the closing PATCH holds an
    // instruction. That answer is what the agent does next.
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->action, "wait");
    EXPECT_EQ(svc->PatchStatuses(), std::vector<std::string>{"completed"});
    EXPECT_EQ(cap.Named("agent:extract:completed").at(0).arg, core::Json({{"id", "client"}, {"files", c.completedFiles}}));
    auto skipEv = cap.Named("agent:extract:skipped");
    // All skipped files of a folder travel in one event, as an array with one item each.
    EXPECT_EQ(skipEv.size(), c.skipped ? 1u : 0u);
    if (c.skipped) {
      EXPECT_EQ(skipEv[0].arg.size(), c.skipped);
    }
    bool noFiles = false;
    for (const auto& e : cap.Named("agent:progress")) {
      // With no parts the progress still ends on step 4, as for a folder with one part.
      noFiles |= e.arg.value("message", "") == "No files to upload for client" && e.arg.value("step", 0) == 4;
    }
    EXPECT_TRUE(noFiles);
    EXPECT_EQ(urls->Requests(), 0u);
  }
  // One record per extract and path.
  auto reg = skipped::Load();
  ASSERT_TRUE(reg);
  // Only the second case skips anything, so two records are right for both cases together. Paths
  // are relative to the extract folder, and 3221225472 is 3 GiB.
  ASSERT_EQ(reg->size(), 2u);
  EXPECT_EQ((*reg)[0], (skipped::Item{"client", "big1", "file size 3221225472 bytes exceeds maximum of 2147483648 bytes",
                                      "tenant-1"}));
  EXPECT_EQ((*reg)[1].path, "big2");
}

TEST_F(ExtractTest, TheSourceRemovedDuringPackingIsADisconnectedSource) {
  Capture cap;
  file("client/a.txt", 100, 'a');
  auto svc = std::make_shared<FakeService>();
  auto urls = std::make_shared<FakeURLs>();
  urls->urls = {"http://127.0.0.1:9/never"};
  // The first packing event pulls the drive.
  auto inner = progress::PackageEmitter();
  // Makes sure the source is removed once, at the first "zip" event, when the folder has already
  // been counted and the part is being built.
  bool pulled = false;
  progress::PackageEmitter() = [&](const core::ContextPtr& ctx, const std::string& name,
                                   const shellutil::EventArgs& args) {
    if (!pulled && !args.empty() && args.front().value("stage", "") == "zip") {
      pulled = true;
      fs::remove_all(source);
    }
    // Passing the event on keeps the capture working; without it the checks on events below would
    // see nothing.
    inner(ctx, name, args);
  };
  auto o = pipeline(svc, urls);
  auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 1));
  // Put back before the first ASSERT, which would leave the test early. The replacement holds
  // references to local variables and must not outlive them.
  progress::PackageEmitter() = inner;
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "source drive unreachable: " + source + "/client");
  auto dis = cap.Named("agent:source_disconnected");
  ASSERT_EQ(dis.size(), 1u);
  EXPECT_EQ(dis[0].arg, source + "/client");
  // A vanished drive is not a fault of the extract, so the service is told nothing and no
  // "agent:error" is shown. The run itself ends with the error, and the window gets its own event.
  EXPECT_TRUE(svc->Patches().empty());
  EXPECT_TRUE(cap.Named("agent:error").empty());
  EXPECT_EQ(partFiles(), 0u);
}

TEST_F(ExtractTest, ExtractIDsLeadingOutsideTheSourceAreRefused) {
  fs::create_directories(root_ + "/outside");
  std::ofstream(root_ + "/outside/secret.txt") << "secret";
  // This ID looks harmless as text and leads outside only through the link, so it can be caught
  // only by looking at the disk.
  fs::create_directory_symlink(root_ + "/outside", source + "/escape");
  file("client/a.txt", 1, 'a');
  fs::create_directory_symlink(source + "/client", source + "/inside-link");
  // Here the link is in the middle of the path: "linked-group/client" ends in a real folder but is
  // reached through a link. Every element has to be checked, not just the last.
  fs::create_directory_symlink(source, source + "/linked-group");
  // Each ID with the start of the refusal it must get; texts ending in a colon are followed by
  // more detail. The ID with a NUL is built with its length, 6 + 1 + 1 = 8, because a string made
  // from a plain literal would stop at the NUL and become the valid "client".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {root_ + "/outside", "extract id is absolute: "},
      {"../outside", "extract id has a '..' element: "},
      {"client/../../outside", "extract id has a '..' element: "},
      {"client\\..", "extract id contains a backslash: "},
      {std::string("client\0x", 8), "extract id contains a NUL byte"},
      {"escape", "extract folder leads outside the source folder: "},
      // Not written the one way the manifest writes it: refused, never read
      // as "./client/a.txt" or finished with 0 files.
      {"./client", "extract id has a '.' element: "},
      {"client/", "extract id has an empty element: "},
      {"client//", "extract id has an empty element: "},
      {"client/.", "extract id has a '.' element: "},
      {"C:client", "extract id has a drive letter: "},
      {"client:stream", "extract id names an alternate data stream: "},
      {"client.", "extract id is not a Windows name (ends with dot or space): "},
      {"NUL", "extract id is not a Windows name (reserved device name): "},
      // A link to a folder inside the source: the walk would not follow it.
      {"inside-link", "extract folder is reached through a symbolic link: "},
      {"linked-group/client", "extract folder is reached through a symbolic link: "},
  };
  for (const auto& [id, reason] : cases) {
    SCOPED_TRACE(id);
    Capture cap;
    auto svc = std::make_shared<FakeService>();
    svc->patchAnswers.push_back({testing::instr("wait")});
    auto urls = std::make_shared<FakeURLs>();
    auto o = pipeline(svc, urls);
    auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", id, 1));
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->action, "wait");
    // Exactly one PATCH, with the reason as its message. The window shows the same text with
    // "extract: " in front.
    ASSERT_EQ(svc->Patches().size(), 1u);
    EXPECT_EQ(svc->Patches()[0].status, "error");
    EXPECT_TRUE(svc->Patches()[0].message.starts_with(reason)) << svc->Patches()[0].message;
    ASSERT_EQ(cap.Named("agent:error").size(), 1u);
    EXPECT_EQ(cap.Named("agent:error")[0].arg, "extract: " + svc->Patches()[0].message);
    // A refused ID must go no further: no URL is requested, and there is no waiting for a folder
    // that will not be used.
    EXPECT_EQ(urls->Requests(), 0u);
    EXPECT_TRUE(clock.Waits().empty());
    EXPECT_TRUE(cap.Named("agent:extract:completed").empty());
  }
  EXPECT_FALSE(fs::exists(root_ + "/appdata/OrlankFileMigration/skipped.json"));
  // A group folder below the source is fine.
  file("group/client2/b.txt", 1, 'b');
  // The first check takes only the text of the ID, the second also looks at the folder on disk.
  // Both must pass for an ordinary nested folder.
  EXPECT_TRUE(CheckExtractID("group/client2"));
  EXPECT_TRUE(CheckExtractFolderInside(source, "group/client2"));
}

// A chain of 200 nested folders, and while it lives, room for only a few
// more open files than the process holds: the walk, which keeps one folder
// open per level, fails to list it (root reads every folder, so a missing
// permission cannot make a listing fail in these tests).
class UnlistableFolder {
 public:
  explicit UnlistableFolder(const std::string& path) {
    fs::path p = path;
    // Adds 200 levels, far more than the spare descriptors granted below.
    for (int i = 0; i < 200; ++i) p /= "d";
    // The folders have to be created before the limit is lowered, while there is still room to
    // open files.
    fs::create_directories(p);
    ::getrlimit(RLIMIT_NOFILE, &old_);
    size_t open = 0;
    // Counts what the process has open now, the handle of this listing included, because the
    // number differs between test runs.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit few = old_;
    // Only the soft limit is changed, so the old value can be restored without special rights.
    // With 12 files open the limit would be 44, which the walk passes long before level 200.
    few.rlim_cur = open + 32;
    ::setrlimit(RLIMIT_NOFILE, &few);
  }
  // The limit applies to the whole process, so it has to be lifted before anything else needs
  // files.
  ~UnlistableFolder() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(ExtractTest, FailuresHandedToTheServiceEndWithItsAnswerOrWaitingWhenThatPatchFails) {
  using std::chrono::seconds;
  // One way for a folder to fail before any part is built. Each runs twice, once with the service
  // answering and once with the PATCH failing as well.
  struct Case {
    const char* name;
    std::string id;
    std::string errorPrefix;  // of the "agent:error" text
    std::string logLine;
    std::vector<core::Duration> waits;
  };
  file("client/a.txt", 1, 'a');
  const std::vector<Case> cases = {
      {"refused id", "../outside", "extract: extract id has a '..' element", "extract id refused", {}},
      {"unreachable folder", "Gone", "extract: stat " + source + "/Gone", "extract folder not accessible",
       {seconds(2), seconds(4), seconds(8), seconds(16)}},
      {"listing error", "deep", "list files error: ", "failed to list files in folder", {}},
  };
  for (const auto& c : cases) {
    for (bool patchFails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (patchFails ? ", PATCH fails" : ""));
      Capture cap;
      clock.waits.clear();
      auto svc = std::make_shared<FakeService>();
      if (patchFails) {
        // The report itself fails here. The run must not turn that into an error of its own; it
        // returns without an instruction.
        svc->patchAnswers.push_back({core::Fail(core::Error("connection refused"))});
      } else {
        svc->patchAnswers.push_back({testing::instr("extract", "client", 1)});
      }
      auto o = pipeline(svc, std::make_shared<FakeURLs>());
      // Optional, because only the "deep" case needs it and its lifetime has to be limited to the
      // run.
      std::optional<UnlistableFolder> unlistable;
      if (c.id == "deep") unlistable.emplace(source + "/deep");
      auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", c.id, 1));
      // Lifted right after the run and before any ASSERT, so that the checks and the cleanup can
      // open files again.
      unlistable.reset();
      // The run goes on: with the service's answer, or waiting for the next poll.
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(next->has_value(), !patchFails);
      // One attempt in both rounds: a failed report is not repeated.
      EXPECT_EQ(svc->PatchStatuses(), std::vector<std::string>{"error"});
      ASSERT_EQ(cap.Named("agent:error").size(), 1u);
      EXPECT_TRUE(cap.Named("agent:error")[0].arg.get<std::string>().starts_with(c.errorPrefix))
          << cap.Named("agent:error")[0].arg;
      EXPECT_EQ(cap.LinesWith(c.logLine), 1u);
      EXPECT_EQ(cap.LinesWith("failed to report failure to the service"), patchFails ? 1u : 0u);
      // Only the missing folder is waited for. A refused ID and a folder that cannot be listed
      // fail at once.
      EXPECT_EQ(clock.Waits(), c.waits);
    }
  }
}

// Each is handed to the service (the run goes on with its answer), except a
// failed closing PATCH, which ends the run with its error.
TEST_F(ExtractTest, FailuresAfterTheCountAreReportedAndHandedToTheService) {
  // A failure after the folder has been counted. arrange changes the options or the fakes to cause
  // it; failure is the start of the message sent to the service or, for the closing PATCH, of the
  // run's own error.
  struct Case {
    const char* name;
    std::function<void(ExtractOptions&, FakeURLs&, FakeService&, ScriptedStorage&)> arrange;
    std::string errorEvent;  // "" when no "agent:error" is expected
    std::string logLine;
    std::vector<std::string> patches;
    std::string failure;  // of the PATCH "error", or of the run
  };
  const std::vector<Case> cases = {
      {"part stream cannot be opened",
       [](auto& o, auto&, auto&, auto&) {
         o.openBuilder = [](const std::string&, const std::string&)
             -> core::Result<std::unique_ptr<StreamingChunkBuilder>> { return core::Fail("too many open files"); };
       },
       "chunk builder error: too many open files", "chunk builder error", {"error"}, "too many open files"},
      {"presign of a part fails",
       [](auto&, auto& urls, auto&, auto&) { urls.err = core::Error("presign failed: status=500"); },
       "presign error: presign failed: status=500", "presign error", {"error"}, "presign failed: status=500"},
      {"presign gives no URL", [](auto&, auto& urls, auto&, auto&) { urls.urls.clear(); },
       "presign error: empty presigned URL", "presign error", {"error"}, "empty presigned URL"},
      {"zip part cannot be written",
       [this](auto& o, auto&, auto&, auto&) { o.tempDir = root_ + "/no-such-folder"; }, "zip error: ",
       "zip error", {"error"}, "create temp zip"},
      {"closing PATCH fails",
       [](auto&, auto&, auto& svc, auto&) {
         // The first answer, for "uploaded", is left at its default; the second, for "completed",
         // fails. Reversing them would test the report of a part instead.
         svc.patchAnswers = {{}, {core::Fail(core::Error("connection reset"))}};
       },
       "", "failed to patch agent as completed", {"uploaded", "completed"}, "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    ScriptedStorage storage;
    fs::remove_all(source + "/client");
    file("client/a.txt", 10, 'a');
    // Counted but not uploadable, so the folder has 2 files and one part.
    file("client/big", 3 * GiB);
    auto svc = std::make_shared<FakeService>();
    auto urls = std::make_shared<FakeURLs>();
    urls->urls = {storage.URL("/part.zip")};
    ExtractOptions opts;
    opts.sleep = clock.Func();
    opts.tempDir = parts;
    // Runs after the defaults are set, so that a case can override them, and before the pipeline
    // is built from the options.
    c.arrange(opts, *urls, *svc, storage);
    FolderExtractPipeline o(svc, urls, "tenant-1", opts);
    auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 2));
    // The first PATCH tells the two outcomes apart: "error" means the failure was handed over and
    // the run succeeded, anything else means the run itself failed.
    if (c.patches.front() == "error") {
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_TRUE(svc->Patches()[0].message.starts_with(c.failure)) << svc->Patches()[0].message;
    } else {
      ASSERT_FALSE(next);
      EXPECT_TRUE(next.error().Message().starts_with(c.failure)) << next.error().Message();
    }
    auto errs = cap.Named("agent:error");
    if (c.errorEvent.empty()) {
      EXPECT_TRUE(errs.empty());
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_TRUE(errs[0].arg.get<std::string>().starts_with(c.errorEvent)) << errs[0].arg;
    }
    EXPECT_EQ(cap.LinesWith(c.logLine), 1u);
    EXPECT_EQ(svc->PatchStatuses(), c.patches);
    // The folder is announced as done only when the service took it.
    EXPECT_TRUE(cap.Named("agent:extract:completed").empty());
    EXPECT_EQ(partFiles(), 0u);
  }
}

TEST_F(ExtractTest, AFolderThatYieldsNoFileThoughTheServiceCountedSomeSaysSo) {
  Capture cap;
  // The folder exists and is not empty: it has a subfolder and a hidden file. Neither gives a file
  // to upload, so this differs from a folder that is missing.
  fs::create_directories(source + "/client/sub");
  file("client/.hidden", 5);
  auto svc = std::make_shared<FakeService>();
  auto o = pipeline(svc, std::make_shared<FakeURLs>());
  auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 7));
  ASSERT_TRUE(next) << next.error().Message();
  // The folder still counts as completed. The mismatch with the 7 files is made visible through
  // the log, the register and an event, not as an error.
  EXPECT_EQ(svc->PatchStatuses(), std::vector<std::string>{"completed"});
  EXPECT_EQ(cap.LinesWith("extract folder holds no files"), 1u);
  // The path "." stands for the folder as a whole, since no single file can be named.
  const skipped::Item said{"client", ".", "folder holds no files although the service counted 7", "tenant-1"};
  auto reg = skipped::Load();
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, std::vector<skipped::Item>{said});
  auto ev = cap.Named("agent:extract:skipped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].arg, core::Json(std::vector<skipped::Item>{said}));
  // The event gives the agent's own count of 0, not the 7 from the instruction.
  EXPECT_EQ(cap.Named("agent:extract:completed").at(0).arg, core::Json({{"id", "client"}, {"files", 0}}));
}

TEST_F(ExtractTest, TheRegisterIsSavedOncePerPartNotOncePerSkippedFile) {
  Capture cap;
  ScriptedStorage storage;
  // Part 1: a.txt, with the 100 over-size files met while it is built;
  // part 2: z.txt. Each small file fills most of the 1 MiB budget.
  file("client/a.txt", 600 * 1024, 'a');
  // Padded numbers sort as big000 to big099, between a.txt and z.txt, so all of them are met after
  // a.txt was taken and before z.txt closes the part. Each is sparse, so the 300 GiB exist in name
  // only.
  for (int i = 0; i < 100; ++i) file(fmt::format("client/big{:03}", i), 3 * GiB);
  file("client/z.txt", 600 * 1024, 'z');
  // Created before the run, so that it sees every save the run makes.
  testing::RegisterSaves saves(root_ + "/appdata");
  auto svc = std::make_shared<FakeService>();
  auto urls = std::make_shared<FakeURLs>();
  urls->urls = {storage.URL("/p.zip")};
  // When part 1 is presigned, its skips are already in the register.
  size_t registeredAtFirstPresign = 0;
  auto inner = progress::PackageEmitter();
  progress::PackageEmitter() = [&](const core::ContextPtr& ctx, const std::string& name,
                                   const shellutil::EventArgs& args) {
    if (!args.empty() && args.front().value("stage", "") == "presign" && args.front().value("part", 0) == 1) {
      // Loaded while the event is being emitted, so the number shows the register at that very
      // moment and not at the end of the run.
      registeredAtFirstPresign = skipped::Load()->size();
    }
    inner(ctx, name, args);
  };
  auto o = pipeline(svc, urls, MiB);
  // 102 is the two small files plus the 100 over-size ones.
  auto next = o.Run(core::Background(), "agent-1", source, testing::instr("extract", "client", 102));
  // Put back before the assertions for the same reason as in the test of the removed source: the
  // hook refers to local variables.
  progress::PackageEmitter() = inner;
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(storage.Puts().size(), 2u);
  EXPECT_EQ(registeredAtFirstPresign, 100u);
  // Part 1 brings 100 skips and one save; part 2 brings none and causes no further save. Saving
  // for each file would give 100.
  EXPECT_EQ(saves.Take(), 1u);
  auto reg = skipped::Load();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->size(), 100u);
  EXPECT_EQ((*reg)[0].path, "big000");
  EXPECT_EQ((*reg)[99].path, "big099");
  // The log still has a line for each file. Only the register and the event are gathered up.
  EXPECT_EQ(cap.LinesWith("skipping file during extract"), 100u);
  auto ev = cap.Named("agent:extract:skipped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].arg.size(), 100u);
}

}  // namespace
}  // namespace orlank::agent
