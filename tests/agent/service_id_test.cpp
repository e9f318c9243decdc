// The one refusal rule for folder IDs the service hands out, as one table:
// every row applies on Linux and on Windows alike (the cloud stores Windows
// names). Pure text checks only; the checks that read the file system
// (resolved folder, links on the way) are tested with the pipelines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/service_id.h"

namespace orlank::agent {
namespace {

TEST(ServiceIDTest, RefusesEveryIDThatCouldLeaveTheRootOrIsNotWrittenCanonically) {
  struct Case {
    std::string id;
    IDShape shape;
    std::string refusal;  // "" when accepted
  };
  using enum IDShape;
  const std::vector<Case> cases = {
      // Accepted.
      {"Client A", RelativePath, ""},
      {"group/client", RelativePath, ""},
      {"Müller & Söhne", RelativePath, ""},
      {"a.b", RelativePath, ""},
      {"D1", SingleName, ""},
      {"CONSOLE", SingleName, ""},
      {"COM10", SingleName, ""},
      // Empty, NUL.
      {"", RelativePath, "extract id is empty"},
      {std::string("a\0b", 3), RelativePath, "extract id contains a NUL byte"},
      // Separators, absolute paths, UNC and device prefixes.
      {"a\\b", RelativePath, "extract id contains a backslash: a\\b"},
      {"\\\\server\\share", RelativePath, "extract id contains a backslash: \\\\server\\share"},
      {"\\\\?\\C:\\x", RelativePath, "extract id contains a backslash: \\\\?\\C:\\x"},
      {"\\\\.\\PhysicalDrive0", RelativePath, "extract id contains a backslash: \\\\.\\PhysicalDrive0"},
      {"/etc", RelativePath, "extract id is absolute: /etc"},
      {"//server/share", RelativePath, "extract id is absolute: //server/share"},
      {"//?/C:/x", RelativePath, "extract id is absolute: //?/C:/x"},
      {"D1/sub", SingleName, "extract id contains a path separator: D1/sub"},
      {"D1\\..", SingleName, "extract id contains a path separator: D1\\.."},
      // Drive letters.
      {"C:", RelativePath, "extract id has a drive letter: C:"},
      {"c:/Windows", RelativePath, "extract id has a drive letter: c:/Windows"},
      {"C:name", SingleName, "extract id has a drive letter: C:name"},
      // Not canonical.
      {"./Odd", RelativePath, "extract id has a '.' element: ./Odd"},
      {"Odd/.", RelativePath, "extract id has a '.' element: Odd/."},
      {"Odd/", RelativePath, "extract id has an empty element: Odd/"},
      {"Odd//", RelativePath, "extract id has an empty element: Odd//"},
      {"Odd//x", RelativePath, "extract id has an empty element: Odd//x"},
      {".", SingleName, "extract id has a '.' element: ."},
      {"Odd/.hidden", RelativePath, "extract id has an element beginning with a dot: Odd/.hidden"},
      {".git", SingleName, "extract id has an element beginning with a dot: .git"},
      // Parent elements.
      {"..", RelativePath, "extract id has a '..' element: .."},
      {"a/../../b", RelativePath, "extract id has a '..' element: a/../../b"},
      {"../x", SingleName, "extract id has a '..' element: ../x"},
      // Alternate data streams.
      {"name:stream", RelativePath, "extract id names an alternate data stream: name:stream"},
      {"a/b:$DATA", RelativePath, "extract id names an alternate data stream: a/b:$DATA"},
      // Names Windows strips or reserves.
      {"Odd.", RelativePath, "extract id is not a Windows name (ends with dot or space): Odd."},
      {"Odd ", RelativePath, "extract id is not a Windows name (ends with dot or space): Odd "},
      {"a/b...", RelativePath, "extract id is not a Windows name (ends with dot or space): a/b..."},
      {"CON", RelativePath, "extract id is not a Windows name (reserved device name): CON"},
      {"nul", SingleName, "extract id is not a Windows name (reserved device name): nul"},
      {"group/COM1", RelativePath, "extract id is not a Windows name (reserved device name): group/COM1"},
      {"LPT9.txt", RelativePath, "extract id is not a Windows name (reserved device name): LPT9.txt"},
      {"CONIN$", SingleName, "extract id is not a Windows name (reserved device name): CONIN$"},
      {"COM\u00b9", SingleName, "extract id is not a Windows name (reserved device name): COM\u00b9"},
      {"lpt\u00b3.txt", RelativePath, "extract id is not a Windows name (reserved device name): lpt\u00b3.txt"},
      {"aux .doc", RelativePath, "extract id is not a Windows name (reserved device name): aux .doc"},
      {"a*b", RelativePath, "extract id is not a Windows name (contains reserved characters): a*b"},
      {"a?b", RelativePath, "extract id is not a Windows name (contains reserved characters): a?b"},
      {"a|b", RelativePath, "extract id is not a Windows name (contains reserved characters): a|b"},
      {"tab\there", RelativePath, "extract id is not a Windows name (contains control characters): tab\there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = CheckServiceID("extract id", c.id, c.shape);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace orlank::agent
