// The order of a durable write's calls, which no crash test can show, and
// what a failure at each step leaves: recorded through a file layer that
// passes every call on to the system and can fail one step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/file_layer.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/temp_name.h"
#include "core/write_leftovers.h"

namespace orlank::core {
namespace {

class RecordingLayer final : public FileLayer {
 public:
  std::vector<std::string> calls;
  std::string failAt;  // the step that answers EIO ("" none)
  int tempFd = -1;

  int Open(const std::string& p, int flags, int mode) override {
    if (step("open")) return -1;
    tempFd = SystemFileLayer().Open(p, flags, mode);
    return tempFd;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    return step("write") ? -1 : SystemFileLayer().Write(fd, buf, n);
  }
  int Fsync(int fd) override { return step(fd == tempFd ? "fsync(file)" : "fsync(?)") ? -1 : SystemFileLayer().Fsync(fd); }
  int Close(int fd) override {
    // A failed close still releases the descriptor, as close(2) does.
    int r = SystemFileLayer().Close(fd);
    return step("close") ? -1 : r;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return step("rename") ? -1 : SystemFileLayer().Rename(from, to);
  }
  int SyncDir(const std::string& dir) override { return step("fsync(dir)") ? -1 : SystemFileLayer().SyncDir(dir); }
  int Unlink(const std::string& p) override {
    calls.push_back("unlink");
    return SystemFileLayer().Unlink(p);
  }

 private:
  bool step(const std::string& name) {
    calls.push_back(name);
    if (name != failAt) return false;
    errno = EIO;
    return true;
  }
};

class DurableWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-durable-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    path_ = JoinPath(root_, "config.json");
    ASSERT_TRUE(WriteFile(path_, "old", 0600));
    SetFileLayer(&layer_);
  }
  void TearDown() override {
    SetFileLayer(nullptr);
    (void)RemoveAll(root_);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : ReadDir(root_).value_or(std::vector<DirEntry>{})) out.push_back(e.name);
    return out;
  }
  std::string root_, path_;
  RecordingLayer layer_;
};

TEST_F(DurableWrite, FileThenRenameThenFolderReachTheDisk) {
  ASSERT_TRUE(WriteFileAtomic(path_, "new", 0600));
  EXPECT_EQ(layer_.calls, (std::vector<std::string>{"open", "write", "fsync(file)", "close", "rename", "fsync(dir)"}));
  EXPECT_EQ(ReadFile(path_).value_or(""), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(DurableWrite, AFailedStepLeavesTheOldFileAndNoTemporaryOne) {
  struct Case {
    std::string step;
    std::string contents;  // of the file afterwards
    std::string text;      // the error's start
  };
  for (const Case& c : {Case{"open", "old", "open " + root_ + "/.config.json.tmp-"},
                        Case{"write", "old", "write " + root_ + "/.config.json.tmp-"},
                        Case{"fsync(file)", "old", "sync " + root_ + "/.config.json.tmp-"},
                        Case{"close", "old", "close " + root_ + "/.config.json.tmp-"},
                        Case{"rename", "old", "rename " + root_ + "/config.json: "},
                        // The rename is done: the new contents stand, and the
                        // caller hears that they may not survive a power cut.
                        Case{"fsync(dir)", "new", "sync " + root_ + ": "}}) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(WriteFile(path_, "old", 0600));
    layer_.calls.clear();
    layer_.failAt = c.step;
    auto st = WriteFileAtomic(path_, "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(c.text, 0), 0u) << st.error().Message();
    EXPECT_NE(st.error().Message().find("input/output error"), std::string::npos) << st.error().Message();
    EXPECT_EQ(ReadFile(path_).value_or(""), c.contents);
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  }
}

// What writes of killed processes left before their renames is removed at
// the next start, and nothing else: not this process's own write under way
// (its id in the name), not a name that only looks alike.
TEST_F(DurableWrite, LeftoversOfKilledWritesAreRemovedAndNothingElse) {
  SetFileLayer(nullptr);
  const std::string own = std::to_string(ThisProcessID());
  const std::string other = std::to_string(ThisProcessID() + 1);
  const std::vector<std::string> leftovers{".config.json.tmp-" + other + "-123",
                                           ".skipped.json.tmp-1-4294967295"};
  const std::vector<std::string> kept{".credentials.json.tmp-" + own + "-77",  // under way
                                      ".tmp-1-5", ".x.tmp-1-12a", ".x.tmp-a-12", ".x.tmp-12", "notes.tmp-1-1",
                                      ".x.tmp-1-", ".x.tmp--1", "x.json", ".hidden"};
  for (const auto& n : leftovers) ASSERT_TRUE(WriteFile(JoinPath(root_, n), "half", 0600));
  for (const auto& n : kept) ASSERT_TRUE(WriteFile(JoinPath(root_, n), "keep", 0600));
  ASSERT_TRUE(MkdirAll(JoinPath(root_, ".dir.tmp-1-7"), 0700));

  ASSERT_TRUE(RemoveAtomicWriteLeftovers(root_));
  auto left = names();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  want.insert(want.end(), {"config.json", ".dir.tmp-1-7"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // This process's own writes match the pattern it keeps its hands off.
  const std::string pattern = AtomicWriteTempPattern(path_);
  EXPECT_EQ(pattern, ".config.json.tmp-" + own + "-*");

  EXPECT_TRUE(RemoveAtomicWriteLeftovers(JoinPath(root_, "missing"))) << "a missing folder has nothing to remove";
}

}  // namespace
}  // namespace orlank::core
