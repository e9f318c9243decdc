// Verification of uploaded zip parts on real archives written by minizip.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/path.h"
#include "devservice/zip_check.h"
#include "zip_fixture.h"

namespace orlank::devservice::testing {
namespace {

// Gives each test a directory of its own under /tmp, so archives can reuse short names such as
// "case.zip" without meeting those of another test or run.
class ZipCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/orlank-zipcheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)core::RemoveAll(dir_); }
  std::string Path(const std::string& name) const { return core::JoinPath(dir_, name); }
  std::string dir_;
};

// The long run of one letter gives deflate something to shrink, and the word "quick" is the mark
// that the damage test searches for in a stored entry.
const std::string kBody = "The quick brown fox jumps over the lazy dog. " + std::string(4000, 'x');

TEST_F(ZipCheckTest, VerdictsOnWellFormedArchives) {
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
    bool zip64;
    bool ok;
    const char* problem;  // substring of the problem when not ok
  };
  const std::vector<Case> cases = {
      {"deflated and stored entries", {{"Client A/a.txt", kBody}, {"Client A/sub/b.pdf", kBody, false}}, false, true, ""},
      {"zip64 records", {{"Client A/a.txt", kBody}, {"Client A/b.txt", ""}}, true, true, ""},
      {"no entries at all", {}, false, true, ""},
      {"UTF-8 name flagged", {{"Client A/\xc3\xa9t\xc3\xa9.txt", kBody, true, true}}, false, true, ""},
      {"UTF-8 name not flagged", {{"Client A/\xc3\xa9t\xc3\xa9.txt", kBody}}, false, false, "not marked as UTF-8"},
      {"entry of another client", {{"Client B/a.txt", kBody}}, false, false, "not under the client folder"},
      {"prefix without separator", {{"Client AB/a.txt", kBody}}, false, false, "not under the client folder"},
      {"dot-dot element", {{"Client A/../escape.txt", kBody}}, false, false, "\"..\""},
      {"absolute name", {{"/etc/passwd", kBody}}, false, false, "absolute"},
      {"backslash", {{"Client A\\a.txt", kBody}}, false, false, "backslash"},
      {"duplicate entry", {{"Client A/a.txt", kBody}, {"Client A/a.txt", kBody}}, false, false, "twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes to the same path; WriteZip creates the archive afresh, so no entries carry
    // over from the case before.
    std::string p = Path("case.zip");
    ASSERT_TRUE(WriteZip(p, c.items, c.zip64));
    ZipVerdict v = VerifyZipFile(p, "Client A");
    EXPECT_EQ(v.ok, c.ok) << v.problem;
    if (c.ok) {
      // A passing verdict also reports how many entries were seen: 2 for the first case, 0 for the
      // archive without entries, which is valid too.
      EXPECT_EQ(v.entries, static_cast<int64_t>(c.items.size()));
    } else {
      EXPECT_NE(v.problem.find(c.problem), std::string::npos) << v.problem;
    }
  }
}

TEST_F(ZipCheckTest, CatchesDamagedArchives) {
  std::string p = Path("part.zip");
  // The first entry is stored, so its text can be found in the raw bytes; the second is deflated.
  // The damage cases below rely on this order and on these names.
  ASSERT_TRUE(WriteZip(p, {{"Client A/a.txt", kBody, false}, {"Client A/b.txt", kBody}}));
  auto bytes = core::ReadFile(p);
  ASSERT_TRUE(bytes);
  // The intact archive must pass first, or the failures below would prove nothing about the
  // damage.
  ASSERT_TRUE(VerifyZipFile(p, "Client A").ok);

  struct Case {
    const char* name;
    // Takes the archive by value, so each case damages its own copy and the cases don't add up.
    std::function<std::string(std::string)> damage;
    const char* problem;
  };
  // The end of central directory record is 22 bytes when it has no comment, so cutting 30 bytes
  // removes it whole. The deflated case expects only the entry's name, because a bad byte may show
  // up either while inflating or at the checksum.
  const std::vector<Case> cases = {
      {"flipped byte in stored data",
       [](std::string b) {
         // Same length, one letter changed: the structure stays valid and only the checksum can
         // tell.
         b[b.find("quick")] = 'Q';
         return b;
       },
       "CRC-32"},
      {"flipped byte in deflated data",
       [](std::string b) {
         // The second local header's data begins after its 30-byte header and name.
         size_t second = b.find("PK\x03\x04", 4);
         // The name "Client A/b.txt" has 14 characters, so this hits the sixth byte of the
         // compressed data.
         b[second + 30 + 14 + 5] ^= 0x5a;
         return b;
       },
       "Client A/b.txt"},
      {"cut short", [](std::string b) { return b.substr(0, b.size() - 30); }, "end of central directory"},
      {"cut in the middle", [](std::string b) { return b.substr(0, b.size() / 2) ; }, "end of central directory"},
      {"renamed local header",
       [](std::string b) {
         // Offset 37 is the eighth character of the name, the "A" of "Client A"; the central
         // directory keeps the old name.
         b.replace(30 + 7, 1, "Z");  // "Client Z/a.txt" in the first local header only
         return b;
       },
       "names differ"},
      {"not a zip", [](std::string) { return std::string(5000, 'z'); }, "end of central directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string q = Path("damaged.zip");
    ASSERT_TRUE(core::WriteFile(q, c.damage(*bytes), 0644));
    ZipVerdict v = VerifyZipFile(q, "Client A");
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.problem.find(c.problem), std::string::npos) << v.problem;
  }
}

// Parts arrive from the network: no cut or damaged byte may crash the check
// (the sanitizer builds run this too), and no cut archive may pass.
TEST_F(ZipCheckTest, SurvivesEveryCutAndDamagedDirectoryByte) {
  std::string p = Path("part.zip");
  // The contents are tiny because the loops below write and check a whole file for each byte.
  ASSERT_TRUE(WriteZip(p, {{"Client A/a.txt", "some text, some text"}, {"Client A/b.txt", "stored", false}}, true));
  auto bytes = core::ReadFile(p);
  ASSERT_TRUE(bytes);
  std::string q = Path("variant.zip");
  // Runs from the empty file to one byte short; the full length is left out because that archive
  // is valid.
  for (size_t cut = 0; cut < bytes->size(); ++cut) {
    ASSERT_TRUE(core::WriteFile(q, bytes->substr(0, cut), 0644));
    EXPECT_FALSE(VerifyZipFile(q, "Client A").ok) << "cut at " << cut;
  }
  // The first search finds the last of the two central directory headers, the second the one
  // before it, so the loop covers both headers and all that follows them.
  size_t cd = bytes->rfind("PK\x01\x02");
  cd = bytes->rfind("PK\x01\x02", cd - 1);
  for (size_t i = cd; i < bytes->size(); ++i) {
    std::string damaged = *bytes;
    // XOR with 0xff flips all eight bits, so the byte is sure to change. The verdict is ignored
    // here: the check only has to return.
    damaged[i] = static_cast<char>(damaged[i] ^ 0xff);
    ASSERT_TRUE(core::WriteFile(q, damaged, 0644));
    (void)VerifyZipFile(q, "Client A");
  }
}

}  // namespace
}  // namespace orlank::devservice::testing
