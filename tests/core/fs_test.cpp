// Paths, files, temporary files and the directory walk, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"

namespace orlank::core {
namespace {

// Each test starts in an empty folder of its own, which is what lets the tests compare directory
// sizes and walk lists exactly.
class TempDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orlank-core-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { (void)RemoveAll(root_); }
  // Makes the parent folders first, so "a/sub/w.txt" needs no preparation. A failed ASSERT returns
  // from this helper only: the calling test carries on with the failure recorded.
  void write(const std::string& rel, const std::string& data = "x") {
    ASSERT_TRUE(MkdirAll(DirName(JoinPath(root_, rel)), 0755));
    ASSERT_TRUE(WriteFile(JoinPath(root_, rel), data, 0644));
  }
  std::string root_;
};

TEST(PathTest, CleanJoinRel) {
  struct Case {
    std::string in, want;
  };
  // In "a//b/../c/." the doubled slash and the dot vanish and ".." takes b away, which leaves
  // "a/c". At the root ".." has nothing to take away and is dropped; at the start of a relative
  // path it has to stay.
  for (const Case& c : {Case{"", "."}, Case{"a//b/../c/.", "a/c"}, Case{"/../x", "/x"},
                        Case{"../../a", "../../a"}, Case{"a/b/", "a/b"}, Case{"/", "/"}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(JoinPath("a", "", "b/", "../c"), "a/c");
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(Ext("x/a.tar.gz"), ".gz");
  EXPECT_EQ(Ext("x.d/a"), "");
  EXPECT_EQ(*RelPath("/r", "/r/c/f.txt"), "c/f.txt");
  EXPECT_EQ(*RelPath("/r/a", "/r/b"), "../b");
  // An absolute base and a relative target have no common start, so the call answers with an error
  // instead of a guess.
  EXPECT_FALSE(RelPath("/r", "rel"));
  EXPECT_TRUE(EscapesRoot("../x"));
  // What counts is a whole ".." component; "..x" is an ordinary name.
  EXPECT_FALSE(EscapesRoot("..x/y"));
  EXPECT_EQ(AbsPath("/a/./b").value(), "/a/b");
  EXPECT_TRUE(IsAbs(AbsPath("rel").value()));
}

TEST_F(TempDirFixture, AtomicWriteReplacesWholeAndKeepsMode) {
  std::string p = JoinPath(root_, "config.json");
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(Lstat(p)->mode & 0777, 0600u);
  auto entries = ReadDir(root_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";
  auto missing = ReadFile(JoinPath(root_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<ErrnoDetail>()->code, ENOENT);
}

TEST_F(TempDirFixture, CreateTempFollowsThePattern) {
  auto a = CreateTemp(root_, "orlank-manifest-*.json");
  auto b = CreateTemp(root_, "orlank-manifest-*.json");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  std::string name = BaseName(a->path);
  EXPECT_TRUE(HasPrefix(name, "orlank-manifest-") && HasSuffix(name, ".json")) << name;
  EXPECT_EQ(Lstat(a->path)->mode & 0777, 0600u);
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(a->Close()) << "closing twice is harmless";
  EXPECT_TRUE(b->Close());
  // The pattern may name a file in the given folder but not a path, so a slash in it is refused.
  EXPECT_FALSE(CreateTemp(root_, "bad/pattern-*"));
}

TEST_F(TempDirFixture, AppDataDirPrefersAppData) {
  const char* saved = std::getenv("AppData");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // once the variable changes.
  std::string keep = saved ? saved : "";
  setenv("AppData", root_.c_str(), 1);
  EXPECT_EQ(*AppDataDir(), root_);
  // An empty AppData counts as unset, so the lookup falls through to XDG_CONFIG_HOME.
  setenv("AppData", "", 1);
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*AppDataDir(), "/xdg");
  unsetenv("XDG_CONFIG_HOME");
  if (saved) setenv("AppData", keep.c_str(), 1); else unsetenv("AppData");
}

TEST_F(TempDirFixture, ReadRegularFileRefusesWhatIsNotARecordFile) {
  write("small.json", "{}");
  write("big.json", std::string(2000, 'x'));
  ASSERT_EQ(::symlink(JoinPath(root_, "small.json").c_str(), JoinPath(root_, "link.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", JoinPath(root_, "zero.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(JoinPath(root_, "fifo.json").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(JoinPath(root_, "folder.json"), 0755));

  // A row with neither refusal nor errnoCode must be read and give want. Otherwise the refusal is
  // matched by its sentinel or, when that is null, the errno is compared.
  struct Case {
    std::string name;
    std::string want;              // contents when read
    const Sentinel* refusal;       // the mark of a refusal
    int errnoCode;                 // the errno of an open failure
  };
  const Case cases[] = {
      {"small.json", "{}", nullptr, 0},
      {"link.json", "{}", nullptr, 0},  // a link to a settings file is followed
      {"big.json", "", &kErrFileTooLarge, 0},
      {"zero.json", "", &kErrNotRegularFile, 0},  // would read forever
      {"fifo.json", "", &kErrNotRegularFile, 0},  // would block at open
      {"folder.json", "", &kErrNotRegularFile, 0},
      {"missing.json", "", nullptr, ENOENT},
  };
  for (const auto& c : cases) {
    std::string path = JoinPath(root_, c.name);
    // The limit of 1000 lies between the 2 bytes of small.json and the 2000 of big.json.
    auto r = ReadRegularFile(path, 1000);
    if (c.refusal == nullptr && c.errnoCode == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.refusal != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.refusal)) << c.name << ": " << r.error().Message();
    } else {
      auto* e = r.error().As<ErrnoDetail>();
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->code, c.errnoCode) << c.name;
    }
  }
  EXPECT_EQ(ReadRegularFile(JoinPath(root_, "fifo.json"), 1000).error().Message(),
            "read " + JoinPath(root_, "fifo.json") + ": not a regular file");
  EXPECT_EQ(ReadRegularFile(JoinPath(root_, "big.json"), 1000).error().Message(),
            "read " + JoinPath(root_, "big.json") + ": file too large: 2000 bytes, at most 1000");
  // Exactly at the limit is still a record file.
  EXPECT_TRUE(ReadRegularFile(JoinPath(root_, "big.json"), 2000));
}

TEST_F(TempDirFixture, WalkInByteOrderWithoutFollowingLinks) {
  write("B/z.txt");
  write("a/y.txt");
  write("a/x.txt");
  write("a/sub/w.txt");
  write("C.txt");
  // The link leads back to the walk's own root, so a walk that followed it would list the tree
  // again inside itself.
  ASSERT_EQ(symlink(root_.c_str(), JoinPath(root_, "a/loop").c_str()), 0);
  std::vector<std::string> seen;
  auto st = WalkDir(root_, [&](const WalkEntry& e, const Error* err) {
    EXPECT_EQ(err, nullptr);
    auto rel = RelPath(root_, e.path);
    // The suffix carries the entry's type into the compared string. The root's relative path is
    // ".", so it shows up as "./".
    std::string tag = *rel;
    if (e.type == FileType::Directory) tag += "/";
    if (e.type == FileType::Symlink) tag += "@";
    seen.push_back(tag);
    return WalkAction::Continue;
  });
  ASSERT_TRUE(st);
  // Bytes put capitals first: B is 0x42, C is 0x43 and a is 0x61. A folder comes just before its
  // contents, and links are sorted among the other names.
  std::vector<std::string> want = {"./", "B/", "B/z.txt", "C.txt", "a/", "a/loop@",
                                   "a/sub/", "a/sub/w.txt", "a/x.txt", "a/y.txt"};
  EXPECT_EQ(seen, want);
}

TEST_F(TempDirFixture, WalkSkipsAndReportsEntryErrors) {
  write("a/1.txt");
  write("a/2.txt");
  write("b/deep/3.txt");
  write("locked/secret.txt");
  // Mode 0 keeps an ordinary user from listing the folder, while the folder itself can still be
  // seen from its parent.
  ASSERT_EQ(chmod(JoinPath(root_, "locked").c_str(), 0), 0);
  std::vector<std::string> seen, errors;
  auto st = WalkDir(root_, [&](const WalkEntry& e, const Error* err) {
    std::string rel = *RelPath(root_, e.path);
    if (err) {
      // An ordinary user gets "locked" twice: once as a plain entry, which lands in seen, and once
      // with the error from listing it.
      errors.push_back(rel);
      return WalkAction::Continue;
    }
    seen.push_back(rel);
    if (rel == "a/1.txt") return WalkAction::SkipDir;  // skips the rest of "a"
    // Returned for a folder itself, SkipDir leaves out its contents: "b" is seen and "b/deep" is
    // not.
    if (rel == "b") return WalkAction::SkipDir;
    return WalkAction::Continue;
  });
  // The mode is put back before an ASSERT can leave the test; otherwise RemoveAll in TearDown
  // could not empty the folder for an ordinary user.
  chmod(JoinPath(root_, "locked").c_str(), 0755);
  ASSERT_TRUE(st);
  std::vector<std::string> want = {".", "a", "a/1.txt", "b", "locked"};
  if (geteuid() == 0) {
    want.push_back("locked/secret.txt");  // root reads any folder
    EXPECT_TRUE(errors.empty());
  } else {
    EXPECT_EQ(errors, (std::vector<std::string>{"locked"}));
  }
  EXPECT_EQ(seen, want);

  int calls = 0;
  auto stopped = WalkDir(root_, [&](const WalkEntry&, const Error*) {
    // The root is call 1 and "a" is call 2, so the walk stops with entries still ahead. A stop
    // comes back as an error marked kWalkStopped, which tells it apart from a finished walk.
    return ++calls == 2 ? WalkAction::Stop : WalkAction::Continue;
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kWalkStopped));
  // Whatever the callback is told about a missing root must carry an error; since it answers
  // Continue, the walk as a whole still succeeds.
  auto missing = WalkDir(JoinPath(root_, "none"), [&](const WalkEntry&, const Error* err) {
    EXPECT_NE(err, nullptr);
    return WalkAction::Continue;
  });
  EXPECT_TRUE(missing);
}

TEST_F(TempDirFixture, WalkEntryInfoGivesSizes) {
  write("f.bin", std::string(1234, 'x'));
  // No file has size -1, so a walk that misses f.bin fails the comparison at the end.
  int64_t size = -1;
  ASSERT_TRUE(WalkDir(root_, [&](const WalkEntry& e, const Error*) {
    if (e.name == "f.bin") size = e.Info()->size;
    return WalkAction::Continue;
  }));
  EXPECT_EQ(size, 1234);
}

}  // namespace
}  // namespace orlank::core
