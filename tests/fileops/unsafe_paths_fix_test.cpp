/*
 * Checks the two steps that repair unsafe names: ProposeRenames works out a free new name for each
 * finding, and ApplyRenames carries the list out on disk. The order of the proposals is part of
 * the contract, because entries must be renamed before the folder that holds them. ApplyRenames
 * checks the whole list before its first rename, then works through it and stops at the first
 * failure, leaving earlier renames in place. The tests compare both the messages and what is left
 * on disk.
 */
#include "fileops/unsafe_paths_fix.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/strings.h"
#include "fileops/tree_fixture.h"

namespace orlank::fileops {
namespace {

using orlank::testing::TempTree;

// The counter goes before the last dot of the last path element, and both slash kinds end a
// folder, so the dot in "dir.v1" is ignored. In ".env" the leading dot starts the extension, which
// leaves an empty stem: " (2).env".
TEST(AppendSuffix, Table) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"README", "README (2)"},
      {".env", " (2).env"},
      {"dir.v1/file", "dir.v1/file (2)"},
      {"dir.v1\\file", "dir.v1\\file (2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendSuffix(c.name, 2), c.want) << c.name;
}

TEST(ProposeRenames, DeeperFirstThenGreaterPathFirst) {
  TempTree t;
  t.file("bad:dir/inner?.txt");
  t.file("x?.txt");
  t.file("y|.txt");
  // Listed with the folder before its content, so the expected order can only come from sorting.
  std::vector<UnsafePath> unsafe = {
      {"bad:dir", kReasonReservedChars},
      {"x?.txt", kReasonReservedChars},
      {"bad:dir/inner?.txt", kReasonReservedChars},
      {"y|.txt", kReasonReservedChars},
  };
  auto r = ProposeRenames(t.root(), unsafe);
  ASSERT_TRUE(r) << r.error().Message();
  // The new path of the inner file still starts with "bad:dir", since that folder gets its new
  // name last. Were the folder renamed first, the old path of the file would no longer exist.
  std::vector<RenameProposal> want = {
      {"bad:dir/inner?.txt", "bad:dir/inner.txt", "inner?.txt", "inner.txt"},
      {"y|.txt", "y.txt", "y|.txt", "y.txt"},
      {"x?.txt", "x.txt", "x?.txt", "x.txt"},
      {"bad:dir", "baddir", "bad:dir", "baddir"},
  };
  EXPECT_EQ(*r, want);

  // Applied in that order, the file moves inside the old folder, then the folder.
  ASSERT_TRUE(ApplyRenames(t.root(), *r));
  EXPECT_TRUE(t.exists("baddir/inner.txt"));
  EXPECT_TRUE(t.exists("x.txt"));
  EXPECT_TRUE(t.exists("y.txt"));
  EXPECT_FALSE(t.exists("bad:dir"));
}

TEST(ProposeRenames, CollisionsGetCounters) {
  TempTree t;
  t.file("d/a?.txt");
  t.file("d/a|.txt");
  t.file("e/Report.PDF");   // taken on disk, other letter case
  t.file("e/report (2).pdf");
  t.file("e/report?.pdf");
  std::vector<UnsafePath> unsafe = {
      {"d/a?.txt", kReasonReservedChars},
      {"d/a|.txt", kReasonReservedChars},
      {"e/report?.pdf", kReasonReservedChars},
  };
  auto r = ProposeRenames(t.root(), unsafe);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  // Equal depth: greater path first. "d/a|.txt" > "d/a?.txt" in byte order.
  EXPECT_EQ((*r)[0].oldPath, "e/report?.pdf");
  // "report.pdf" collides with "Report.PDF" when case is ignored, and "report (2).pdf" exists too,
  // so the counter moves on to 3.
  EXPECT_EQ((*r)[0].newName, "report (3).pdf");
  EXPECT_EQ((*r)[1].oldPath, "d/a|.txt");
  // The first proposal handled gets the plain name.
  EXPECT_EQ((*r)[1].newName, "a.txt");
  EXPECT_EQ((*r)[2].oldPath, "d/a?.txt");
  // No "a.txt" exists on disk yet. The name is taken by the proposal just before, so names already
  // handed out must count as used.
  EXPECT_EQ((*r)[2].newName, "a (2).txt");
  EXPECT_EQ((*r)[2].newPath, "d/a (2).txt");
}

TEST(ProposeRenames, NonASCIILetterCaseCollides) {
  TempTree t;
  t.file("ÉTÉ.txt");
  // Lowering only ASCII letters would miss this clash with "ÉTÉ.txt". The proposal keeps the
  // letter case of its own old name.
  auto r = ProposeRenames(t.root(), {{"été?.txt", kReasonReservedChars}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].newName, "été (2).txt");
}

TEST(ProposeRenames, EmptyListAndUnreadableFolder) {
  TempTree t;
  auto r = ProposeRenames(t.root(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // An empty list is a success and not an error.
  EXPECT_TRUE(ApplyRenames(t.root(), {}));

  t.file("locked/a?.txt");
  ASSERT_EQ(::chmod(t.path("locked").c_str(), 0), 0);
  orlank::testing::WithoutPermissionBypass([&] {
    // Checking whether "a.txt" is free needs access to the folder. When that check fails, the
    // whole proposal run fails, because the name cannot be assumed to be free.
    auto failed = ProposeRenames(t.root(), {{"locked/a?.txt", kReasonReservedChars}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(),
              "failed to deduplicate name \"a.txt\" in \"locked\": failed to stat \"" + t.path("locked/a.txt") +
                  "\": lstat " + t.path("locked/a.txt") + ": permission denied");
  });
}

TEST(ApplyRenames, RefusesOutsideInputBeforeRenamingAnything) {
  TempTree t;
  t.file("a?.txt");
  t.file("sub/b?.txt");
  // Placed ahead of each bad proposal, so it would already have run if checking and renaming took
  // turns.
  const RenameProposal good{"a?.txt", "a.txt", "a?.txt", "a.txt"};
  const std::string kBadPath = "path must be relative, without empty, \".\" or \"..\" elements or NUL bytes";
  // The NUL case passes its length, 5 + 1 + 5 = 11 bytes, because a plain literal would end at the
  // NUL and look like a valid "a.txt".
  struct Case {
    RenameProposal bad;
    std::string why;
  } cases[] = {
      {{"/etc/passwd", "x", "", ""}, "path is absolute"},
      {{"a?.txt", "/tmp/a.txt", "", ""}, "path is absolute"},
      {{"../a?.txt", "../a.txt", "", ""}, kBadPath},
      {{"sub/../a?.txt", "sub/../x", "", ""}, kBadPath},
      {{"sub/b?.txt", "sub/..", "", ""}, kBadPath},
      {{"", "x", "", ""}, kBadPath},
      {{"sub//b?.txt", "sub//b.txt", "", ""}, kBadPath},
      {{"a?.txt", std::string("a.txt\0.evil", 11), "", ""}, kBadPath},
      {{"sub/b?.txt", "b.txt", "", ""}, "new path must be the old path's folder plus one name"},
      {{"sub/b?.txt", "other/b.txt", "", ""}, "new path must be the old path's folder plus one name"},
      {{"a?.txt", "sub/a.txt", "", ""}, "new path must be the old path's folder plus one name"},
  };
  for (const auto& c : cases) {
    auto st = ApplyRenames(t.root(), {good, c.bad});
    ASSERT_FALSE(st) << c.bad.oldPath;
    // Paths are quoted in the message, which keeps the NUL byte and the empty path visible.
    EXPECT_EQ(st.error().Message(), "invalid rename proposal " + core::Quote(c.bad.oldPath) + " to " +
                                        core::Quote(c.bad.newPath) + ": " + c.why);
    EXPECT_TRUE(t.exists("a?.txt")) << "the good proposal must not have run";
  }
}

TEST(ApplyRenames, NeverReplacesAndStopsAtFirstFailure) {
  TempTree t;
  // The different sizes tell the files apart after the run.
  t.file("one?", 1);
  t.file("two?", 2);
  t.file("two", 7);  // appeared after the proposals were made
  t.file("three?", 3);
  std::vector<RenameProposal> list = {
      {"one?", "one", "one?", "one"},
      {"two?", "two", "two?", "two"},
      {"three?", "three", "three?", "three"},
  };
  auto st = ApplyRenames(t.root(), list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to rename \"two?\" to \"two\": rename " + t.path("two?") + " " +
                                      t.path("two") + ": file exists");
  // There is no rollback: the rename done before the failure stays.
  EXPECT_TRUE(t.exists("one"));
  EXPECT_TRUE(t.exists("two?"));
  // Size 7 is the file that was already there; a replaced one would have size 2.
  EXPECT_EQ(core::Lstat(t.path("two"))->size, 7);
  // Proposals after the failed one are not tried.
  EXPECT_TRUE(t.exists("three?"));
  EXPECT_FALSE(t.exists("three"));
}

TEST(ApplyRenames, DoesNotFollowLinksOutOfTheRoot) {
  TempTree outside;
  outside.file("victim?");
  TempTree t;
  t.symlink(outside.root(), "link");
  // The path is relative and has no ".." element, so its text looks harmless. Only the link on
  // disk leads out of the root, and the victim must keep its name.
  auto st = ApplyRenames(t.root(), {{"link/victim?", "link/victim", "victim?", "victim"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(outside.exists("victim?"));
  EXPECT_FALSE(outside.exists("victim"));
}

TEST(ApplyRenames, MissingEntryFails) {
  TempTree t;
  // A vanished entry is reported and not skipped, so a list made from an old state of the tree
  // fails at that point.
  auto st = ApplyRenames(t.root(), {{"gone?", "gone", "gone?", "gone"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to rename \"gone?\" to \"gone\": rename " + t.path("gone?") + " " +
                                      t.path("gone") + ": no such file or directory");
}

TEST(RenameProposalsJSON, RoundTrip) {
  std::vector<RenameProposal> list = {{"a/b?", "a/b", "b?", "b"}};
  auto j = RenameProposalsToJSON(list);
  EXPECT_EQ(core::Marshal(j), R"([{"oldPath":"a/b?","newPath":"a/b","oldName":"b?","newName":"b"}])");
  auto back = ParseRenameProposals(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  // A single object is refused, since the parser expects an array even for one proposal.
  EXPECT_FALSE(ParseRenameProposals(core::Json::parse(R"({"oldPath":"x"})")));
}

}  // namespace
}  // namespace orlank::fileops
