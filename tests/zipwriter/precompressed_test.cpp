#include "zipwriter/precompressed.h"

#include <gtest/gtest.h>

namespace orlank::zipwriter {
namespace {

TEST(IsPreCompressed, ExtensionRules) {
  struct Case {
    const char* path;
    bool stored;
  } cases[] = {
      {"Client/report.pdf", true},
      {"Client/REPORT.PDF", true},          // letter case does not matter
      {"Client/letter.Docx", true},
      {"Client/backup.tar.gz", true},       // the extension is the last one
      {"Client/photo.JPEG", true},
      {"Client/a.zst", true},
      {"Client/film.webm", true},
      {"Client/lib.ear", true},
      {"Client/report.pdf.tmp", false},
      {"Client/backup.tar", false},
      {"Client/README", false},             // no dot at all
      {"Client/v1.pdf/notes", false},       // the dot is in a folder name
      {"Client\\v1.zip\\notes", false},     // likewise with backslashes
      {"Client/letter.doc", false},
      {"Client/sheet.csv", false},
      {"Client/trailing.", false},
      {".pdf", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPreCompressed(c.path), c.stored) << c.path;
}

}  // namespace
}  // namespace orlank::zipwriter
