/*
 * Checks how single names are judged and cleaned, and how a walk over a real tree collects the
 * unsafe ones. UnsafeNameReason gives one reason per name, or an empty string for an acceptable
 * one, and CleanName must turn a name into one that passes the same rules. ValidateUnsafePaths
 * applies the judgement to entries below the chosen folder and reports relative paths in walk
 * order. A failed walk can still hand over what it found before the failure.
 */
#include "fileops/unsafe_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "fileops/tree_fixture.h"

namespace orlank::fileops {
namespace {

using orlank::testing::TempTree;

// Device names match in any letter case, on the part before the first dot and without spaces at
// its end, so "Con.tar.gz" and "AUX .txt" are hits. COM and LPT need exactly one digit: COM0 and
// COM10 pass, while superscript digits count. Invalid UTF-8 and the replacement character share
// the control character reason, but DEL and U+0085 do not.
TEST(UnsafeNameReason, WindowsRulesInOrder) {
  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {"", ""}, {".", ""}, {"..", ""}, {"report.pdf", ""}, {" leading space", ""},
      {"CON", kReasonDeviceName}, {"con.txt", kReasonDeviceName}, {"Con.tar.gz", kReasonDeviceName},
      {"aux", kReasonDeviceName}, {"COM1.log", kReasonDeviceName}, {"lpt9", kReasonDeviceName},
      {"PRN", kReasonDeviceName}, {"nul", kReasonDeviceName},
      {"CONIN$", kReasonDeviceName}, {"conout$.txt", kReasonDeviceName}, {"COM\u00b9", kReasonDeviceName},
      {"LPT\u00b3.doc", kReasonDeviceName}, {"AUX .txt", kReasonDeviceName}, {"COM\u00b4", ""}, {"CONIN", ""},
      {"COM0", ""}, {"COM10", ""}, {"CONSOLE", ""}, {"con-file", ""}, {"lpt", ""},
      // The trailing-dot test runs before the device test.
      {"nul.", kReasonTrailingDotSpace},
      {"what?", kReasonReservedChars}, {"a:b", kReasonReservedChars}, {"a|b", kReasonReservedChars},
      {"a<b>", kReasonReservedChars}, {"a\"b", kReasonReservedChars}, {"a*b", kReasonReservedChars},
      {"a\\b", kReasonReservedChars},
      {"name ", kReasonTrailingDotSpace}, {"name.", kReasonTrailingDotSpace}, {"name. .", kReasonTrailingDotSpace},
      {"...", kReasonTrailingDotSpace},
      // Control characters win over everything else.
      {"a\tb", kReasonControlChars}, {"a\nb?.", kReasonControlChars}, {"CON\x01", kReasonControlChars},
      {std::string("bad\xff") + "name", kReasonControlChars}, {"x\xef\xbf\xbd", kReasonControlChars},
      {"del\x7f", ""}, {"c1\xc2\x85", ""}, {"ünïcødé 文件", ""},
  };
  // Without a platform argument the Windows rules apply. Quoting makes control bytes readable in a
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(UnsafeNameReason(c.name), c.reason) << core::Quote(c.name);
}

TEST(UnsafeNameReason, DarwinRules) {
  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {" a", kReasonDarwinSpace}, {"a ", kReasonDarwinSpace}, {"a:b", kReasonDarwinColon},
      {"CON", ""}, {"a?b", ""}, {"a.", ""}, {"a\tb", kReasonControlChars},
  };
  // Spaces are refused at either end and colons anywhere, while device names, "?" and a trailing
  // dot are fine.
  for (const auto& c : cases) EXPECT_EQ(UnsafeNameReason(c.name, "darwin"), c.reason) << c.name;
  // An unknown platform keeps only the control character rule.
  EXPECT_EQ(UnsafeNameReason("CON", "plan9"), "");
  EXPECT_EQ(UnsafeNameReason("a\nb", "plan9"), kReasonControlChars);
}

TEST(CleanName, Table) {
  struct Case {
    std::string name;
    std::string platform;
    std::string cleaned;
  } cases[] = {
      {"CON.txt", "windows", "_CON.txt"},
      {"report.", "windows", "report"},
      {"a:b?c", "windows", "abc"},
      {"??. .", "windows", "_renamed"},
      {"", "windows", "_renamed"},
      {"a\tb\xff", "windows", "ab"},
      {" lead", "windows", " lead"},
      {"nul.", "windows", "_nul"},
      {"com1:.log", "windows", "_com1.log"},
      {" a:b ", "darwin", "ab"},
      {"::", "darwin", "_renamed"},
      {"a?b", "other", "a?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.name, c.platform), c.cleaned) << c.name;
  for (const auto& c : cases) {
    if (c.platform == "windows") {
      // Whatever CleanName returns must not be reported again, or a repaired tree would fail the
      // next validation.
      EXPECT_EQ(UnsafeNameReason(CleanName(c.name)), "") << c.name;
    }
  }
}

TEST(ValidateUnsafePaths, ReportsNamesBelowRootInWalkOrder) {
  TempTree t;
  std::string root = t.dir("bad. root ");  // the root's own name is never judged
  t.file("bad. root /ok.txt");
  t.file("bad. root /bad?dir /inner|file.txt");
  t.file("bad. root /bad?dir /fine.txt");
  t.file("bad. root /.git/objects/a|b");  // hidden folders are judged too
  t.file("bad. root /desktop.ini");
  t.file("bad. root /z/CON.txt");
  // The target does not exist, which does not matter: the link is judged by its own name.
  t.symlink("/nowhere", "bad. root /link.");

  auto r = ValidateUnsafePaths(root);
  ASSERT_TRUE(r) << r.error().Message();
  // Entries come sorted by name, each folder before its contents. "bad?dir " breaks two rules but
  // appears once, with the trailing space as its reason because that test runs before the one for
  // reserved characters.
  std::vector<UnsafePath> want = {
      {".git/objects/a|b", kReasonReservedChars},
      {"bad?dir ", kReasonTrailingDotSpace},
      {"bad?dir /inner|file.txt", kReasonReservedChars},
      {"link.", kReasonTrailingDotSpace},
      {"z/CON.txt", kReasonDeviceName},
  };
  EXPECT_EQ(*r, want);
}

TEST(ValidateUnsafePaths, CleanTreeGivesEmptyResult) {
  TempTree t;
  t.file("a/b/c.txt");
  t.file("d.txt");
  auto r = ValidateUnsafePaths(t.root() + "/");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // A result without findings becomes null in JSON, not an empty array.
  EXPECT_TRUE(UnsafePathsToJSON(*r).is_null());
}

TEST(ValidateUnsafePaths, ChosenFolderMayBeALinkButLinksBelowAreNotFollowed) {
  TempTree t;
  t.file("real/a?.txt");
  t.file("elsewhere/b?.txt");
  t.symlink(t.path("elsewhere"), "real/inner");
  t.symlink(t.path("real"), "chosen");
  auto r = ValidateUnsafePaths(t.path("chosen"));
  ASSERT_TRUE(r);
  // Only the link given as the root is followed. "b?.txt" lies behind the inner link and stays
  // unreported.
  EXPECT_EQ(*r, (std::vector<UnsafePath>{{"a?.txt", kReasonReservedChars}}));
}

TEST(ValidateUnsafePaths, Failures) {
  TempTree t;
  t.file("plain.txt");
  auto missing = ValidateUnsafePaths(t.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + t.path("missing") + ": no such file or directory");

  auto file = ValidateUnsafePaths(t.path("plain.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "path is not a directory");

  // A limit of zero has run out as soon as the walk starts. The null pointer says that partial
  // findings are not wanted.
  auto timeout = ValidateUnsafePaths(t.root(), core::Duration::zero(), nullptr);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().Message(), "validation exceeded time limit");
}

TEST(ValidateUnsafePaths, StopsAtUnreadableFolderWithFindingsSoFar) {
  TempTree t;
  t.file("a?.txt");
  t.file("b/x.txt");
  t.file("c|/y.txt");
  ASSERT_EQ(::chmod(t.path("b").c_str(), 0), 0);
  orlank::testing::WithoutPermissionBypass([&] {
    // An error result carries no list, so the findings made before the failure come back through
    // this separate vector.
    std::vector<UnsafePath> partial;
    auto r = ValidateUnsafePaths(t.root(), kValidationTimeLimit, &partial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "open " + t.path("b") + ": permission denied");
    // The walk goes a?.txt, b, c|. It ends at b, so the unsafe name "c|" is never reached.
    // ScanFolderWithProgress, in contrast, passes over such a folder and goes on.
    EXPECT_EQ(partial, (std::vector<UnsafePath>{{"a?.txt", kReasonReservedChars}}));
  });
}

TEST(UnsafePathsJSON, RoundTrip) {
  std::vector<UnsafePath> list = {{"a/b?", kReasonReservedChars}};
  auto j = UnsafePathsToJSON(list);
  EXPECT_EQ(core::Marshal(j), R"([{"path":"a/b?","reason":"contains reserved characters"}])");
  auto back = ParseUnsafePaths(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  // Null is how an empty list is written, so it must read back as an empty list.
  EXPECT_TRUE(ParseUnsafePaths(nullptr)->empty());
  // A path of the wrong JSON type fails the whole parse.
  EXPECT_FALSE(ParseUnsafePaths(core::Json::parse(R"([{"path": 3}])")));
}

}  // namespace
}  // namespace orlank::fileops
