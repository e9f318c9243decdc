// The log manager on real folders: layout, installation, line formats in the
// live file, rotation and pruning, the upload snapshot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "logging/manager.h"

namespace orlank::logging {
namespace {

using namespace std::chrono_literals;

// Runs the log manager on a fresh temporary folder for each test. SetUp points the log folder,
// temp folder and time zone at known values through the environment before a test calls Init, and
// resets the installed manager so that no test inherits one. Tests then log through the manager's
// logger, the process-wide default or Printf, which end up in the same live file, and read that
// file, its archives or its snapshots back. Where times or archive names matter, a test also
// installs its own wall clock.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orlank-logging-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    logDir_ = core::JoinPath(root_, "logs");
    tmpDir_ = core::JoinPath(root_, "tmp");
    // Only the temp folder is made here. The log folder is left for Init to create, and one test
    // puts a plain file in its place.
    ASSERT_TRUE(core::MkdirAll(tmpDir_, 0755));
    setenv("ORLANK_LOG_DIR", logDir_.c_str(), 1);
    setenv("TMPDIR", tmpDir_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    Manager::ResetForTesting();
  }
  void TearDown() override {
    // The manager goes before its folder is deleted. The clock is dropped too, as a test's clock
    // may refer to variables local to that test.
    Manager::ResetForTesting();
    core::SetWallClockForTesting(nullptr);
    unsetenv("ORLANK_LOG_DIR");
    unsetenv("TMPDIR");
    (void)core::RemoveAll(root_);
  }

  // Records a failure and returns null when Init fails, so callers assert on the result before
  // using it. Tests that expect a failure call Manager::Init directly.
  std::shared_ptr<Manager> init(std::string_view tenant, std::string_view agent, bool replace = false) {
    auto m = Manager::Init(tenant, agent, replace);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? *m : nullptr;
  }
  static std::string read(const std::string& path) {
    auto s = core::ReadFile(path);
    EXPECT_TRUE(s) << path;
    return s ? *s : "";
  }
  // Splitting "a\nb\n" gives a, b and an empty last part, which is dropped to leave 2 lines. A
  // last line without its newline still counts.
  static std::vector<std::string> lines(const std::string& text) {
    auto parts = core::Split(text, "\n");
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
  }
  // Matches archive names by both ends. The live orlank.log is left out because a dot, not a
  // hyphen, follows its first word. Names keep the order ReadDir gave them.
  std::vector<std::string> archives(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = core::ReadDir(dir);
    EXPECT_TRUE(entries) << dir;
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (core::HasPrefix(e.name, "orlank-") && core::HasSuffix(e.name, ".log")) out.push_back(e.name);
    }
    return out;
  }
  // Replaces the file's content rather than adding to it, so the size afterwards is exactly the
  // one asked for.
  void grow(const std::string& path, size_t size) {
    ASSERT_TRUE(core::WriteFile(path, std::string(size, 'x'), 0644));
  }

  std::string root_, logDir_, tmpDir_;
};

TEST_F(ManagerTest, InstallsLiveFileAndWritesBothLineKinds) {
  // The half second must not show in either kind of line.
  core::SetWallClockForTesting([] { return core::WallTime(std::chrono::seconds(1741083072)) + 500ms; });
  auto m = init("tenant-7", "agent-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FilePath(), core::JoinPath(logDir_, "tenant-7", "orlank.log"));
  EXPECT_TRUE(std::regex_match(m->RunID(), std::regex("[0-9a-f]{12}"))) << m->RunID();
  EXPECT_EQ(Manager::Get(), m);

  // Three ways of logging reach one file: the manager's own logger, the default logger that Init
  // installed, and Printf. The Debug call after them must leave no trace.
  m->Logger().Info("log upload completed", {{"snapshot", "orlank-log-upload-42.txt"}});
  Default().Warn("periodic log upload failed", {{"error", core::Error("presign: empty url for log upload")}});
  Printf("App: log upload on shutdown failed: {}", "timeout");
  Default().Debug("never written");

  const std::string run = m->RunID();
  // Compares the whole file, so an extra line, a missing one or a changed order fails as well as
  // wrong text.
  EXPECT_EQ(read(m->FilePath()),
            "time=2025-03-04T10:11:12Z level=INFO msg=\"log upload completed\" tenant=tenant-7 agent=agent-1 run=" +
                run + " snapshot=orlank-log-upload-42.txt\n" +
                "time=2025-03-04T10:11:12Z level=WARN msg=\"periodic log upload failed\" tenant=tenant-7 "
                "agent=agent-1 run=" + run + " error=\"presign: empty url for log upload\"\n" +
                "[tenant=tenant-7 agent=agent-1 run=" + run +
                "] 2025/03/04 10:11:12 App: log upload on shutdown failed: timeout\n");
}

TEST_F(ManagerTest, EmptyTenantIsUnknownEverywhere) {
  auto m = init("", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FilePath(), core::JoinPath(logDir_, "unknown", "orlank.log"));
  m->Logger().Info("x");
  Printf("y");
  auto l = lines(read(m->FilePath()));
  ASSERT_EQ(l.size(), 2u);
  // The two formats differ on an empty agent: the structured line writes agent="" while the plain
  // prefix leaves nothing after the equals sign.
  EXPECT_NE(l[0].find(" tenant=unknown agent=\"\" run="), std::string::npos) << l[0];
  EXPECT_TRUE(core::HasPrefix(l[1], "[tenant=unknown agent= run=" + m->RunID() + "] ")) << l[1];
}

TEST_F(ManagerTest, BaseFolderFromAppDataWithoutLogDir) {
  unsetenv("ORLANK_LOG_DIR");
  std::string appData = core::JoinPath(root_, "roaming");
  setenv("AppData", appData.c_str(), 1);
  auto m = init("t", "a");
  // Unset before the assertion, because a failed one leaves the test at once and the variable
  // would stay set for later tests.
  unsetenv("AppData");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FilePath(), core::JoinPath(appData, "OrlankFileMigration", "logs", "t", "orlank.log"));
  // With ORLANK_LOG_DIR the folder is used as it is, with nothing added.
  EXPECT_FALSE(core::Exists(core::JoinPath(logDir_, "OrlankFileMigration")));
}

TEST_F(ManagerTest, SecondInitKeepsTheInstalledManagerUnlessReplaced) {
  auto first = init("t1", "a1");
  // The new tenant and agent are ignored and the first manager comes back. The checks below also
  // make sure that no folder for t2 appears as a side effect.
  auto again = init("t2", "a2");
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->FilePath(), core::JoinPath(logDir_, "t1", "orlank.log"));
  EXPECT_FALSE(core::Exists(core::JoinPath(logDir_, "t2")));

  auto replaced = init("t2", "a2", /*replace=*/true);
  EXPECT_NE(replaced, first);
  // Replacing must move the process-wide default logger as well, so this line belongs in the new
  // file only. The old manager is still held here, which keeps its path at hand for the
  // comparison.
  Default().Info("after replace");
  EXPECT_NE(read(replaced->FilePath()).find("after replace"), std::string::npos);
  EXPECT_EQ(read(first->FilePath()).find("after replace"), std::string::npos);
}

TEST_F(ManagerTest, InitFailsWhenTheTenantFolderCannotBeMade) {
  // A file where the base folder should be.
  ASSERT_TRUE(core::WriteFile(logDir_, "not a folder", 0644));
  auto m = Manager::Init("t", "a", false);
  ASSERT_FALSE(m);
  // Only the prefix is compared, since the rest of the message comes from the underlying failure.
  // A failed Init must also leave no manager installed.
  EXPECT_TRUE(core::HasPrefix(m.error().Message(), "create tenant log dir: ")) << m.error().Message();
  EXPECT_EQ(Manager::Get(), nullptr);
}

TEST_F(ManagerTest, MissingManager) {
  // Holds because SetUp has reset the manager and this test does not call Init.
  EXPECT_EQ(Manager::Get(), nullptr);
  // Falls back to the process-wide default.
  EXPECT_TRUE(static_cast<bool>(LoggerOf(nullptr)));
}

// Rotation starts when the size reaches the limit, not only when it passes it. Zero and negative
// limits select the default of 5 * 1024 * 1024 = 5,242,880 bytes, so 5,242,879 stays put.
TEST_F(ManagerTest, RotateIfNeededThresholds) {
  struct Case {
    std::string name;
    size_t size;
    int64_t max;
    bool rotates;
  };
  const std::vector<Case> cases = {
      {"exactly 5 MiB with the default", 5'242'880, 0, true},
      {"one byte below 5 MiB", 5'242'879, 0, false},
      {"negative means the default", 5'242'879, -1, false},
      {"custom threshold reached", 1'000, 1'000, true},
      {"custom threshold not reached", 999, 1'000, false},
  };
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  for (const auto& c : cases) {
    // Removes the archives of earlier cases, so that each case starts with the live file alone.
    for (const auto& a : archives(core::DirName(m->FilePath()))) {
      ASSERT_TRUE(core::RemoveFile(core::JoinPath(core::DirName(m->FilePath()), a)));
    }
    grow(m->FilePath(), c.size);
    // Success has two forms: the path of the new archive, or an empty string when no rotation was
    // due. An error is a third outcome and fails the test.
    auto r = m->RotateIfNeeded(c.max);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(!r->empty(), c.rotates) << c.name;
    // After a rotation the live file is empty and the archive holds all the bytes. Otherwise the
    // size is unchanged, such as 999 bytes under a limit of 1,000.
    EXPECT_EQ(core::Stat(m->FilePath())->size, c.rotates ? 0 : static_cast<int64_t>(c.size)) << c.name;
    if (c.rotates) {
      EXPECT_EQ(core::Stat(*r)->size, static_cast<int64_t>(c.size)) << c.name;
    }
  }
}

TEST_F(ManagerTest, RotationKeepsTwoNewestArchivesAndForeignFiles) {
  // Counts microseconds and moves on by one second per reading, so archives get different names
  // that sort by age. fetch_add returns the old value, so the first reading is 10:11:12.123456.
  std::atomic<int64_t> clock{1741083072'000000};
  core::SetWallClockForTesting(
      [&] { return core::WallTime(std::chrono::microseconds(clock.fetch_add(1'000'000) + 123456)); });
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  const std::string dir = core::DirName(m->FilePath());
  // Each name misses at least one end of the archive pattern: other-1.log has only the suffix and
  // orlank- only the prefix. Pruning must leave all four alone.
  for (const char* name : {"notes.txt", "orlank.txt", "other-1.log", "orlank-"}) {
    ASSERT_TRUE(core::WriteFile(core::JoinPath(dir, name), "keep", 0644));
  }
  auto before = m->Logger();  // taken before any rotation
  std::vector<std::string> made;
  // Four rotations with two archives kept means that the first two are pruned along the way. Each
  // archive is therefore read right after it is made, while it still exists.
  for (int i = 0; i < 4; ++i) {
    m->Logger().Info("line", {{"i", i}});
    auto r = m->RotateNow();
    ASSERT_TRUE(r) << r.error().Message();
    made.push_back(core::BaseName(*r));
    EXPECT_NE(read(*r).find(fmt::format("i={}", i)), std::string::npos);
    EXPECT_EQ(read(m->FilePath()), "");
  }
  EXPECT_TRUE(std::regex_match(made[0], std::regex(R"(orlank-\d{8}-\d{6}\.\d{6}\.log)"))) << made[0];
  auto left = archives(dir);
  ASSERT_EQ(left.size(), 2u);
  // The survivors must be the third and fourth archives, oldest first in the listing.
  EXPECT_EQ(left[0], made[2]);
  EXPECT_EQ(left[1], made[3]);
  for (const char* name : {"notes.txt", "orlank.txt", "other-1.log", "orlank-"}) {
    EXPECT_TRUE(core::Exists(core::JoinPath(dir, name))) << name;
  }
  // A logger taken before the rotations still reaches the live file.
  before.Info("old logger");
  Printf("plain after rotation");
  auto l = lines(read(m->FilePath()));
  // Just the two lines logged after the last rotation are here; the four from the loop went away
  // with their archives.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find("msg=\"old logger\""), std::string::npos);
  EXPECT_NE(l[1].find("plain after rotation"), std::string::npos);
}

TEST_F(ManagerTest, ArchiveNamesNeverCollide) {
  // The clock stands still, so both rotations fall in the same microsecond and would ask for the
  // same name.
  core::SetWallClockForTesting([] { return core::WallTime(std::chrono::seconds(1741083072)); });
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  m->Logger().Info("first");
  auto a = m->RotateNow();
  m->Logger().Info("second");
  auto b = m->RotateNow();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(core::BaseName(*a), "orlank-20250304-101112.000000.log");
  // The second archive moves on to the next free microsecond, .000001, instead of overwriting the
  // first. The contents are checked too, since a good name alone would not show that both were
  // kept.
  EXPECT_EQ(core::BaseName(*b), "orlank-20250304-101112.000001.log");
  EXPECT_NE(read(*a).find("first"), std::string::npos);
  EXPECT_NE(read(*b).find("second"), std::string::npos);
}

TEST_F(ManagerTest, LiveFileRemovedFromOutside) {
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  ASSERT_TRUE(core::RemoveFile(m->FilePath()));
  // The size check fails and nothing happens.
  EXPECT_FALSE(m->RotateIfNeeded(0));
  EXPECT_FALSE(core::Exists(m->FilePath()));
  // A forced rotation makes a new live file and no archive.
  auto r = m->RotateNow();
  ASSERT_TRUE(r) << r.error().Message();
  // An empty path with success means there was nothing to archive. The live file is made again all
  // the same, and logging goes on into it.
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(core::Exists(m->FilePath()));
  EXPECT_TRUE(archives(core::DirName(m->FilePath())).empty());
  m->Logger().Info("into the new file");
  EXPECT_NE(read(m->FilePath()).find("into the new file"), std::string::npos);
}

TEST_F(ManagerTest, NoLineLostOrSplitWhileRotating) {
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  // Makes 4 * 400 = 1600 lines in all, half structured and half plain, so both ways of writing
  // compete with the rotations.
  constexpr int kThreads = 4, kLines = 400;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    // The thread number is captured by value because the loop changes it while threads run. What
    // is captured by reference outlives them, as they are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          Default().Info("structured", {{"w", w}, {"i", i}});
        } else {
          Printf("plain w={} i={}", w, i);
        }
      }
    });
  }
  std::vector<std::string> made;
  // Two is the most this test can do: a third rotation would prune an archive, and its lines would
  // be missing from the total.
  for (int r = 0; r < 2; ++r) {
    // Gives the writers a moment to log, so that a rotation is likely to fall in the middle of
    // their work.
    std::this_thread::sleep_for(1ms);
    auto a = m->RotateNow();
    ASSERT_TRUE(a) << a.error().Message();
    made.push_back(*a);
  }
  // The files may be read only after the last writer is done, or the total would come out short.
  for (auto& t : writers) t.join();
  size_t total = 0;
  for (const auto& path : {made[0], made[1], m->FilePath()}) {
    for (const auto& line : lines(read(path))) {
      ++total;
      // A fragment of a split line may lack both words. Even if it has one, the total would rise
      // above 1600, just as a lost line would lower it.
      EXPECT_TRUE(line.find("structured") != std::string::npos || line.find("plain w=") != std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

TEST_F(ManagerTest, SystemInfoOncePerManager) {
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  m->LogSystemInfo("1.5.4");
  // The repeated call must write nothing, so the file ends up with one line.
  m->LogSystemInfo("1.5.4");
  auto l = lines(read(m->FilePath()));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("msg=\"system info\" tenant=t agent=a run=" + m->RunID() +
                      " os=linux arch=" + std::string(RuntimeArch()) + " app_version=1.5.4"),
            std::string::npos)
      << l[0];
}

TEST_F(ManagerTest, UpdateAgentIDReachesBothLoggers) {
  core::SetWallClockForTesting([] { return core::WallTime(std::chrono::seconds(1741083072)); });
  auto m = init("t", "");
  ASSERT_TRUE(m);
  // The logger and the plain prefix were set up with an empty agent, and both must pick up the new
  // one without another Init.
  m->UpdateAgentID("agent-9");
  m->Logger().Info("a");
  Default().Info("b");
  Printf("c");
  auto l = lines(read(m->FilePath()));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NE(l[0].find(" agent=agent-9 "), std::string::npos) << l[0];
  EXPECT_NE(l[1].find(" agent=agent-9 "), std::string::npos) << l[1];
  EXPECT_EQ(l[2], "[tenant=t agent=agent-9 run=" + m->RunID() + "] 2025/03/04 10:11:12 c");
  // The path is built from the tenant, so a new agent leaves the live file where it is.
  EXPECT_EQ(m->FilePath(), core::JoinPath(logDir_, "t", "orlank.log"));
}

TEST_F(ManagerTest, SnapshotCopiesTheLiveFileIntoTheTempFolder) {
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  // An empty live file is not an error: it gives a snapshot of zero bytes.
  auto empty = m->SnapshotForUpload();
  ASSERT_TRUE(empty) << empty.error().Message();
  // The folder comes from TMPDIR, which SetUp set, and not from the log folder.
  EXPECT_EQ(core::DirName(*empty), tmpDir_);
  EXPECT_TRUE(std::regex_match(core::BaseName(*empty), std::regex(R"(orlank-log-upload-\d+\.txt)"))) << *empty;
  EXPECT_EQ(core::Stat(*empty)->size, 0);

  for (int i = 0; i < 100; ++i) m->Logger().Info("line", {{"i", i}});
  auto full = m->SnapshotForUpload();
  ASSERT_TRUE(full);
  // A second snapshot gets its own name, so it cannot overwrite one that may still be in use.
  EXPECT_NE(*full, *empty);
  EXPECT_EQ(read(*full), read(m->FilePath()));
  // The live file is neither truncated nor rotated by a snapshot.
  EXPECT_EQ(lines(read(m->FilePath())).size(), 100u);
}

TEST_F(ManagerTest, SnapshotFailsWithoutLiveFileAndLeavesNoTempFile) {
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  ASSERT_TRUE(core::RemoveFile(m->FilePath()));
  auto r = m->SnapshotForUpload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::HasPrefix(r.error().Message(), "open log for snapshot: ")) << r.error().Message();
  // The temp folder was created empty for this test, so a file here could only be a leftover of
  // the failed snapshot.
  EXPECT_TRUE(core::ReadDir(tmpDir_)->empty());
}

// Redirects standard output to a file for the duration of a test.
class StdoutTo {
 public:
  // Swaps descriptor 1 itself, so it catches output whether it goes through stdio or straight to
  // the descriptor. The flush comes first, or text already buffered would land in the new file.
  // Once dup2 has made descriptor 1 refer to the file, the extra descriptor can be closed.
  explicit StdoutTo(const char* path) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    ::close(fd);
  }
  // Flushes while descriptor 1 still points at the file, then puts the old output back and closes
  // the saved copy.
  ~StdoutTo() {
    fflush(stdout);
    dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  // Owned by this object: a duplicate of the original standard output, held until the destructor
  // restores it.
  int saved_;
};

TEST_F(ManagerTest, ConsoleCopyFollowsTheFileAndNeverFailsIt) {
  auto m = init("t", "a");
  ASSERT_TRUE(m);
  const std::string console = core::JoinPath(root_, "console.txt");
  {
    // The inner scope matters: the console file is read only after the destructor has flushed and
    // restored the output.
    StdoutTo redirect(console.c_str());
    m->Logger().Info("to both");
  }
  EXPECT_NE(read(console).find("msg=\"to both\""), std::string::npos);
  {
    StdoutTo redirect("/dev/full");  // every write fails with ENOSPC
    m->Logger().Info("console is full");
  }
  // The line must be in the file although its console copy could not be written.
  EXPECT_NE(read(m->FilePath()).find("console is full"), std::string::npos);
}

}  // namespace
}  // namespace orlank::logging
