/*
 * Drives the source folder commands both directly and through the bridge registry with JSON
 * arguments, as the page would call them. Fixture ties together a temporary tree, a recording
 * runtime and the command object. The commands get their depth and context from callbacks into the
 * fixture, so a test changes f.depth or f.app between calls and the next call works with the new
 * value. Several tests chain the commands: the findings of ValidateSourcePath go to
 * ProposeUnsafeRenames, and its proposals go to ApplyUnsafeRenames.
 */
#include "fileops/source_commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "fileops/tree_fixture.h"
#include "testutil/null_runtime.h"

namespace orlank::fileops {
namespace {

using orlank::testing::TempTree;

// A window shell that records what the commands send and ask.
class RecordingRuntime : public testutil::NullRuntime {
 public:
  // Events in the order they were sent, so back() is the latest progress report.
  std::vector<std::pair<std::string, bridge::EventArgs>> emitted;
  core::Result<std::string> folderAnswer = std::string("/picked");
  void EventsEmit(const std::string& name, const bridge::EventArgs& args) override { emitted.emplace_back(name, args); }
  core::Result<std::string> OpenDirectoryDialog(const bridge::DialogOptions&) override { return folderAnswer; }
};

// Runs the test in the tree's folder, so relative paths resolve into it.
class ChangeDir {
 public:
  // The working folder belongs to the whole process, so the old one is remembered and restored by
  // the destructor.
  explicit ChangeDir(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // Declare this object after the Fixture: it is then destroyed first, and the process has left
  // the tree before the tree is removed.
  ~ChangeDir() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// Member order matters: app is built from rt, and the callbacks in cmds capture this. For the same
// reason a Fixture must stay where it was built, since a copy's callbacks would still read the
// original.
struct Fixture {
  TempTree tree;
  std::shared_ptr<RecordingRuntime> rt = std::make_shared<RecordingRuntime>();
  bridge::AppContext app{core::Background(), rt};
  int depth = 0;
  SourceFolderCommands cmds{SourceFolderCommands::Options{
      [this] { return depth; }, [this] { return app; }, ProgressThrottle{200, core::Duration::zero()}}};
  bridge::Registry registry;
  Fixture() { cmds.Bind(registry); }
  // Keeps only the body, which holds either "result" or "error". A test that needs the status
  // calls the registry itself.
  core::Json call(const std::string& method, core::Json args) { return registry.Call("App", method, args).body; }
};

TEST(SourceFolderCommands, EmptyPathsAreRefused) {
  Fixture f;
  // A plain bool, so unlike the other commands it gives no reason for a refusal.
  EXPECT_FALSE(f.cmds.CheckSourcePath(""));
  EXPECT_EQ(f.cmds.ValidateSourcePath("").error().Message(), "path is required");
  EXPECT_EQ(f.cmds.ValidateSourcePathLight("").error().Message(), "path is required");
  EXPECT_EQ(f.cmds.QuickPathInfo("").error().Message(), "path is required");
  EXPECT_EQ(f.cmds.ScanFolder("").error().Message(), "folder path is required");
  EXPECT_EQ(f.cmds.ProposeUnsafeRenames("", {}).error().Message(), "source path is required");
  EXPECT_EQ(f.cmds.ApplyUnsafeRenames("", {}).error().Message(), "source path is required");
}

TEST(SourceFolderCommands, RelativePathsResolveAgainstTheWorkingFolder) {
  Fixture f;
  f.tree.file("src/G/X/a?.txt");
  f.tree.file("src/G/Y/b.txt");
  f.tree.file("plain.txt");
  ChangeDir cd(f.tree.root());

  EXPECT_TRUE(f.cmds.CheckSourcePath("src"));
  EXPECT_FALSE(f.cmds.CheckSourcePath("plain.txt"));
  EXPECT_FALSE(f.cmds.CheckSourcePath("missing"));

  // Depth 0 counts only G. Depth 1 counts X and Y, hence 2 below.
  EXPECT_EQ(f.cmds.QuickPathInfo("src")->folderCount, 1);
  f.depth = 1;
  EXPECT_EQ(f.cmds.QuickPathInfo("src")->folderCount, 2);
  f.depth = -4;  // negative depths count as 0
  EXPECT_EQ(f.cmds.QuickPathInfo("src")->folderCount, 1);
  EXPECT_EQ(f.cmds.ValidateSourcePathLight("plain.txt").error().Message(),
            "The chosen path is not a directory. Please select a different folder.");

  // Only "a?.txt" is unsafe. The finding passes through all three commands and ends as "a.txt" on
  // disk, with each step given the same relative root.
  auto unsafe = f.cmds.ValidateSourcePath("src");
  ASSERT_TRUE(unsafe);
  ASSERT_EQ(unsafe->size(), 1u);
  auto proposals = f.cmds.ProposeUnsafeRenames("src", *unsafe);
  ASSERT_TRUE(proposals);
  ASSERT_TRUE(f.cmds.ApplyUnsafeRenames("src", *proposals));
  EXPECT_TRUE(f.tree.exists("src/G/X/a.txt"));
}

TEST(SourceFolderCommands, ScanSendsProgressStraightToTheWindow) {
  Fixture f;
  f.tree.file("A/1.txt");
  auto stats = f.cmds.ScanFolder(f.tree.root());
  ASSERT_TRUE(stats);
  ASSERT_FALSE(f.rt->emitted.empty());
  // The zero interval reports each entry, so the last event already includes both the folder A and
  // its one file.
  EXPECT_EQ(f.rt->emitted.back().first, "scan:progress");
  EXPECT_EQ(core::Marshal(f.rt->emitted.back().second.at(0)),
            R"({"fileCount":1,"folderCount":1,"path":")" + f.tree.root() + "\"}");

  f.rt->emitted.clear();
  // The context is fetched again for each call, so replacing it here takes effect. The scan still
  // succeeds without a window, while the folder picker cannot.
  f.app = bridge::AppContext{};  // before start-up: nothing is sent
  ASSERT_TRUE(f.cmds.ScanFolder(f.tree.root()));
  EXPECT_TRUE(f.rt->emitted.empty());
  EXPECT_EQ(f.cmds.BrowseForFolder().error().Message(), "application context not initialized");
}

TEST(SourceFolderCommands, BridgeEncodings) {
  Fixture f;
  f.tree.file("clean/a.txt");
  f.tree.file("dirty/b|c.txt");
  // An empty list of findings crosses the bridge as null, so the page must not expect an array.
  EXPECT_EQ(core::Marshal(f.call("ValidateSourcePath", {f.tree.path("clean")})), R"({"result":null})");
  EXPECT_EQ(core::Marshal(f.call("ValidateSourcePath", {f.tree.path("dirty")})),
            R"({"result":[{"path":"b|c.txt","reason":"contains reserved characters"}]})");
  EXPECT_EQ(core::Marshal(f.call("ValidateSourcePath", {""})), R"({"error":"path is required"})");
  EXPECT_EQ(core::Marshal(f.call("CheckSourcePath", {f.tree.root()})), R"({"result":true})");
  // The two folders are "clean" and "dirty".
  EXPECT_EQ(core::Marshal(f.call("QuickPathInfo", {f.tree.root()})), R"({"result":{"folderCount":2}})");
  EXPECT_EQ(core::Marshal(f.call("ValidateSourcePathLight", {f.tree.root()})), R"({"result":null})");
  EXPECT_EQ(core::Marshal(f.call("BrowseForFolder", core::Json::array())), R"({"result":"/picked"})");

  // The made-up reason "x" does no harm: the new name follows from the path alone.
  auto proposed = f.call("ProposeUnsafeRenames",
                         {f.tree.path("dirty"), core::Json::parse(R"([{"path":"b|c.txt","reason":"x"}])")});
  EXPECT_EQ(core::Marshal(proposed),
            R"({"result":[{"oldPath":"b|c.txt","newPath":"bc.txt","oldName":"b|c.txt","newName":"bc.txt"}]})");
  // The proposals come back from the page; a tampered one is refused whole.
  auto tampered = core::Json::parse(R"([{"oldPath":"b|c.txt","newPath":"../../evil","oldName":"","newName":""}])");
  auto refused = f.call("ApplyUnsafeRenames", {f.tree.path("dirty"), tampered});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_TRUE(f.tree.exists("dirty/b|c.txt"));
  // The untouched proposals still work after the refusal, which shows that the refused call left
  // the file as it was.
  EXPECT_EQ(core::Marshal(f.call("ApplyUnsafeRenames", {f.tree.path("dirty"), proposed["result"]})),
            R"({"result":null})");
  EXPECT_TRUE(f.tree.exists("dirty/bc.txt"));

  auto stats = f.call("ScanFolder", {f.tree.root()});
  EXPECT_EQ(core::Marshal(stats["result"]["largeFiles"]), "[]");
  // A number where a path string belongs fails while the arguments are decoded, and that shows in
  // the status.
  EXPECT_EQ(f.registry.Call("App", "ApplyUnsafeRenames", {f.tree.root(), core::Json::parse(R"([{"oldPath":1}])")})
                .status,
            400);
}

}  // namespace
}  // namespace orlank::fileops
