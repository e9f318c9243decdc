/*
 * Checks ShouldExclude against a table of bare file names, some to be left out and some to be
 * kept.
 */
#include "fsfilter/filter.h"

#include <gtest/gtest.h>

namespace orlank::fsfilter {
namespace {

TEST(ShouldExclude, Names) {
  // Near misses pin the rule: desktop.ini counts only as the whole name, .svdata only as the
  // ending with its dot, and an empty name is kept.
  struct Case {
    const char* name;
    bool excluded;
  } cases[] = {
      {".git", true},          {".DS_Store", true},      {".", true},
      {"desktop.ini", true},   {"Desktop.INI", true},    {"DESKTOP.ini", true},
      {"a.svdata", true},      {"Report.SVDATA", true},  {".svdata", true},
      {"desktop.ini.bak", false}, {"mydesktop.ini", false}, {"a.svdata.txt", false},
      {"report.pdf", false},   {"", false},              {"svdata", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldExclude(c.name), c.excluded) << c.name;
}

}  // namespace
}  // namespace orlank::fsfilter
