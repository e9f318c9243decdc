// core/fs and core/path on Windows: UTF-16 at the boundary, long paths, the
// walk's byte order, reparse points never followed, durable replace, and the
// path spellings of drives and shares.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/path.h"
#include "core/sysio.h"
#include "core/winapi.h"

namespace orlank::core {
namespace {

class WinFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateTemp serves here to find an unused name: its file is closed, then removed, and a
    // folder takes the name. The close comes first because an open file can block its own removal
    // on Windows.
    auto t = CreateTemp("", "orlank-fs-test-*");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Close());
    ASSERT_TRUE(RemoveFile(t->path));
    root_ = t->path;
    ASSERT_TRUE(MkdirAll(root_, 0700));
  }
  void TearDown() override { (void)RemoveAll(root_); }
  std::string root_;
};

// Lists a tree as paths relative to root, in the order of the walk and without root itself.
// Entries that arrive with an error are left out, so an unreadable one shows up as a missing name
// in the caller's comparison.
std::vector<std::string> walkNames(const std::string& root) {
  std::vector<std::string> seen;
  auto st = WalkDir(root, [&](const WalkEntry& e, const Error* err) {
    if (err == nullptr && e.path != root) seen.push_back(*RelPath(root, e.path));
    return WalkAction::Continue;
  });
  // The message after << is built only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(st) << st.error().Message();
  return seen;
}

// "C:" and "C:rel" depend on the drive's current folder and so are not absolute. In a share path
// the server and share together form the root: ".." after Clients removes Clients, but ".."
// straight after the share stops at "//srv/share/".
TEST(WinPathTest, DrivesSharesAndSeparators) {
  struct Case {
    std::string in, clean;
    bool abs;
  } cases[] = {
      {"C:\\Users\\a\\..\\b", "C:/Users/b", true},
      {"C:/x/./y/", "C:/x/y", true},
      {"C:", "C:", false},
      {"C:rel\\x", "C:rel/x", false},
      {"\\\\srv\\share\\Clients\\..\\Other", "//srv/share/Other", true},
      {"//srv/share", "//srv/share", true},
      {"//srv/share/..", "//srv/share/", true},
      {"a\\b\\..\\c", "a/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(IsAbs(c.in), c.abs) << c.in;
  }
  EXPECT_EQ(JoinPath("//srv/share", "Clients", "A"), "//srv/share/Clients/A");
  EXPECT_EQ(DirName("C:/a"), "C:/");
  EXPECT_EQ(BaseName("C:/a/b.txt"), "b.txt");
  EXPECT_EQ(BaseName("Z:\\tmp\\ui.json"), "ui.json");
  EXPECT_EQ(DirName("Z:\\tmp\\ui.json"), "Z:/tmp");
  // The last dot belongs to the folder "a.b", not to the file name, so there is no extension.
  EXPECT_EQ(Ext("Z:\\a.b\\c"), "");
}

TEST(WinPathTest, ExtendedLengthFormsRoundTrip) {
  EXPECT_EQ(win::ExtendedPath("C:/a/b"), L"\\\\?\\C:\\a\\b");
  EXPECT_EQ(win::ExtendedPath("C:\\a\\..\\b"), L"\\\\?\\C:\\b");
  EXPECT_EQ(win::ExtendedPath("//srv/share/Clients/x"), L"\\\\?\\UNC\\srv\\share\\Clients\\x");
  EXPECT_EQ(win::ToSlashPath(L"\\\\?\\UNC\\srv\\share\\Clients"), "//srv/share/Clients");
  EXPECT_EQ(win::ToSlashPath(L"\\\\?\\C:\\x\\y"), "C:/x/y");
  // A name over 260 characters keeps its full length.
  std::string longName = "C:/" + std::string(300, 'n');
  // 4 characters for the prefix, 3 for "C:\" and 300 for the name.
  EXPECT_EQ(win::ExtendedPath(longName).size(), 4 + 3 + 300u);
  // UTF-8 inside, UTF-16 outside.
  EXPECT_EQ(win::Widen("\xC3\xA9\xE2\x82\xAC"), L"\u00e9\u20ac");
  EXPECT_EQ(win::Narrow(L"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
}

TEST_F(WinFsTest, WalkIsInByteOrderOfUTF8Names) {
  for (const char* n : {"b.txt", "a.txt", "Z.txt", "\xC3\xA9.txt", "\xC3\xA4.txt"}) {
    ASSERT_TRUE(WriteFile(JoinPath(root_, n), "x", 0600)) << n;
  }
  ASSERT_TRUE(MkdirAll(JoinPath(root_, "B", "inner"), 0700));
  ASSERT_TRUE(WriteFile(JoinPath(root_, "B", "inner", "f"), "y", 0600));
  // In bytes B (0x42) and Z (0x5A) come before a (0x61), and names starting with C3 come after all
  // of these, A4 before A9. An order blind to case would put a.txt before B.
  std::vector<std::string> want{"B",     "B/inner", "B/inner/f",    "Z.txt",
                                "a.txt", "b.txt",   "\xC3\xA4.txt", "\xC3\xA9.txt"};
  EXPECT_EQ(walkNames(root_), want);
  auto list = ReadDir(root_);
  ASSERT_TRUE(list);
  // Five files and the folder B: ReadDir does not descend, so "inner" is not counted.
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ(list->front().name, "B");
  EXPECT_EQ(list->front().type, FileType::Directory);
}

TEST_F(WinFsTest, PathsLongerThan260CharactersWork) {
  std::string dir = root_;
  // Six names of 50 characters and their separators add 306 to the root's length, so the path
  // passes 260 wherever the temporary folder lies.
  for (int i = 0; i < 6; ++i) dir = JoinPath(dir, std::string(50, static_cast<char>('a' + i)));
  ASSERT_GT(dir.size(), 300u);
  ASSERT_TRUE(MkdirAll(dir, 0700));
  std::string file = JoinPath(dir, "deep \xE2\x82\xAC.txt");
  ASSERT_TRUE(WriteFileAtomic(file, "payload", 0600));
  EXPECT_EQ(ReadFile(file).value_or(""), "payload");
  auto info = Lstat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 7);
  EXPECT_TRUE(info->IsRegular());
  auto names = walkNames(root_);
  ASSERT_FALSE(names.empty());
  // Each level holds a single entry, so the file is the last name the walk gives.
  EXPECT_EQ(names.back(), *RelPath(root_, file));
  // Removal has to reach the same depth. TearDown then finds no folder, and its result is ignored.
  EXPECT_TRUE(RemoveAll(root_));
  EXPECT_FALSE(Exists(root_));
}

TEST_F(WinFsTest, AtomicWriteReplacesAnExistingFile) {
  std::string f = JoinPath(root_, "config.json");
  ASSERT_TRUE(WriteFileAtomic(f, "old", 0600));
  ASSERT_TRUE(WriteFileAtomic(f, "new contents", 0600));
  EXPECT_EQ(ReadFile(f).value_or(""), "new contents");
  ASSERT_TRUE(WriteFile(JoinPath(root_, "a"), "A", 0600));
  // The C library's rename on Windows fails when the target exists, so replacing it is the point
  // here. Afterwards "a" is gone and its contents stand under the old file's name.
  ASSERT_EQ(sys::Rename(JoinPath(root_, "a"), f), 0);
  EXPECT_EQ(ReadFile(f).value_or(""), "A");
  EXPECT_EQ(walkNames(root_), std::vector<std::string>{"config.json"});  // no temporary left behind
}

TEST_F(WinFsTest, MissingFilesCarryENOENTAndFoldersAreNotRegularFiles) {
  auto r = ReadFile(JoinPath(root_, "missing"));
  ASSERT_FALSE(r);
  const auto* d = r.error().As<ErrnoDetail>();
  ASSERT_NE(d, nullptr);
  // Failures carry errno values on Windows too, so callers can test for ENOENT in the same way on
  // every system.
  EXPECT_EQ(d->code, ENOENT);
  auto folder = ReadRegularFile(root_, 1024);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(kErrNotRegularFile)) << folder.error().Message();
}

TEST_F(WinFsTest, PositionalReadsAndUnnamedTemporaries) {
  std::string f = JoinPath(root_, "data");
  ASSERT_TRUE(WriteFile(f, "0123456789", 0600));
  int fd = sys::Open(f, O_RDONLY | O_NOFOLLOW);
  ASSERT_GE(fd, 0);
  char buf[4] = {};
  // Three bytes from offset 5 of "0123456789" are "567". The buffer is not terminated by the read,
  // so the string is built with its length.
  EXPECT_EQ(sys::Pread(fd, buf, 3, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "567");
  int64_t size = 0;
  bool regular = false;
  ASSERT_EQ(sys::Fstat(fd, &size, &regular), 0);
  EXPECT_EQ(size, 10);
  EXPECT_TRUE(regular);
  sys::Close(fd);
  int spill = sys::OpenUnnamedTemp(root_);
  ASSERT_GE(spill, 0);
  EXPECT_EQ(sys::Pwrite(spill, "abc", 3, 0), 3);
  EXPECT_EQ(sys::Pread(spill, buf, 3, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The unnamed file goes away at its close, so this has to come before the folder is listed.
  sys::Close(spill);
  EXPECT_EQ(walkNames(root_), std::vector<std::string>{"data"});  // deleted on close
}

// Reparse points: a symbolic link to a folder and one to a file are reported
// as links, never descended into, and never opened for packing.
TEST_F(WinFsTest, ReparsePointsAreNeverFollowed) {
  // Wine makes a host symbolic link, which its file calls then neither list
  // nor describe as Windows does; this case runs on a real Windows only
  // (README, "What Wine cannot show").
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine has no Windows reparse points";
  }
  std::string target = JoinPath(root_, "target");
  ASSERT_TRUE(MkdirAll(target, 0700));
  ASSERT_TRUE(WriteFile(JoinPath(target, "secret.txt"), "s", 0600));
  std::string dirLink = JoinPath(root_, "dirlink");
  std::string fileLink = JoinPath(root_, "filelink");
  // This flag lets an account without the special privilege create links when the system is in
  // developer mode. Elsewhere the calls below can fail, and the test is then skipped.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows fixes the kind of a link when it is made: a link to a folder needs the directory flag,
  // a link to a file must go without it.
  if (!CreateSymbolicLinkW(win::ExtendedPath(dirLink).c_str(), win::ExtendedPath(target).c_str(),
                           flags | SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      !CreateSymbolicLinkW(win::ExtendedPath(fileLink).c_str(),
                           win::ExtendedPath(JoinPath(target, "secret.txt")).c_str(), flags)) {
    GTEST_SKIP() << "this system cannot create symbolic links: "
                 << win::Win32Message(GetLastError());
  }
  // "secret.txt" appears under target alone; a walk that went through the link would also list
  // "dirlink/secret.txt".
  EXPECT_EQ(walkNames(root_),
            (std::vector<std::string>{"dirlink", "filelink", "target", "target/secret.txt"}));
  EXPECT_EQ(Lstat(dirLink)->type, FileType::Symlink);
  EXPECT_EQ(Lstat(fileLink)->type, FileType::Symlink);
  // Stat looks through the link to the file behind it, where Lstat describes the link.
  EXPECT_EQ(Stat(fileLink)->type, FileType::Regular);
  // Cleared first so that ELOOP below comes from this Open and is not left over from an earlier
  // call.
  errno = 0;
  EXPECT_LT(sys::Open(fileLink, O_RDONLY | O_NOFOLLOW), 0);
  EXPECT_EQ(errno, ELOOP);
  // Removing the link to a folder leaves the folder's files alone.
  ASSERT_TRUE(RemoveAll(dirLink));
  EXPECT_TRUE(Exists(JoinPath(target, "secret.txt")));
}

TEST(WinFsPlaces, AppDataAndTempFolders) {
  auto appData = AppDataDir();
  ASSERT_TRUE(appData);
  EXPECT_TRUE(IsAbs(*appData)) << *appData;
  // Paths inside the program use forward slashes, so the folder must come back already converted.
  EXPECT_EQ(appData->find('\\'), std::string::npos);
  std::string tmp = TempDir();
  EXPECT_TRUE(IsAbs(tmp)) << tmp;
  auto t = CreateTemp("", "orlank-manifest-*.json");
  ASSERT_TRUE(t);
  // An empty folder argument means the system's temporary folder. CleanPath evens out the
  // spelling, such as a trailing slash, which DirName would not give back.
  EXPECT_EQ(DirName(t->path), CleanPath(tmp));
  EXPECT_TRUE(BaseName(t->path).starts_with("orlank-manifest-"));
  ASSERT_TRUE(t->Close());
  EXPECT_TRUE(RemoveFile(t->path));
}

}  // namespace
}  // namespace orlank::core
