// The per-extract accounting: listing a client folder or a drawer on disk,
// and tallying what arrived against the listing.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "devservice/accounting.h"
#include "devservice/config.h"
#include "devservice/crypto.h"

namespace orlank::devservice::testing {
namespace {

// Formats zlib's CRC-32 as eight lowercase hex digits with leading zeros, the form in which a
// folder listing gives its digests. An empty string yields 00000000, which the expected entry for
// empty.txt spells out.
std::string crcOf(const std::string& s) {
  return fmt::format("{:08x}", static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()),
                                                            static_cast<uInt>(s.size()))));
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // root_ may be copied from it only after the call has succeeded.
    char tmpl[] = "/tmp/orlank-accounting-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { (void)core::RemoveAll(root_); }
  void write(const std::string& rel, const std::string& content) {
    // The slash added after root_ means rfind always finds one, so a file directly under the root
    // works as well. An ASSERT that fails in here leaves only this helper, not the test that
    // called it.
    std::string p = root_ + "/" + rel;
    ASSERT_TRUE(core::MkdirAll(p.substr(0, p.rfind('/')), 0755));
    ASSERT_TRUE(core::WriteFile(p, content, 0644));
  }
  std::string root_;
};

TEST_F(ListingTest, ClientFolderListsEveryMigratedFileWithItsCRC) {
  // The names to leave out are dot names, desktop.ini in any letter case, and names ending in
  // .svdata, also when a folder such as .git or store.svdata carries them. The whole name or its
  // end decides: desktop.ini.bak and notes.svdata.txt merely contain the pattern and are listed.
  write("Acme/a.txt", "alpha");
  write("Acme/sub/ü.pdf", "beta");
  write("Acme/empty.txt", "");
  write("Acme/.hidden", "never");
  write("Acme/desktop.ini", "never");
  write("Acme/.git/config", "never");
  write("Acme/Desktop.INI", "never");
  write("Acme/old.SVDATA", "never");
  write("Acme/store.svdata/inner.txt", "never");
  write("Acme/desktop.ini.bak", "kept");
  write("Acme/notes.svdata.txt", "kept too");
  write("Other/x.txt", "not this unit");
  std::string big = root_ + "/Acme/big.iso";
  ASSERT_TRUE(core::WriteFile(big, "", 0644));
  // One byte more than 2 GiB (2147483648). Such a file stays in the listing with its real size but
  // has an empty digest.
  ASSERT_EQ(::truncate(big.c_str(), 2147483649LL), 0);  // sparse, never read

  auto l = ListClientFolder(root_, "Acme");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  std::vector<std::string> got;
  // Path, size and digest become one string, so a single comparison checks content and order
  // together. The expected text for big.iso ends in a blank because its digest is empty.
  for (const auto& f : l->files) got.push_back(f.path + " " + std::to_string(f.size) + " " + f.digest);
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt 5 " + crcOf("alpha"), "big.iso 2147483649 ",
                                           "desktop.ini.bak 4 " + crcOf("kept"), "empty.txt 0 00000000",
                                           "notes.svdata.txt 8 " + crcOf("kept too"), "sub/ü.pdf 4 " + crcOf("beta")}));
  EXPECT_TRUE(l->ignored.empty());
  EXPECT_FALSE(ListClientFolder(root_, "Missing").has_value());
}

TEST_F(ListingTest, DrawerListsDocumentFilesWithSHA256AndIgnoresTheRest) {
  write("Drawer1/a.CCI", "doc a");
  write("Drawer1/sub/b.ccd", "doc b");
  write("Drawer1/empty.ccd", "");
  write("Drawer1/notes.pdf", "other type");
  write("Drawer1/desktop.ini", "excluded");
  auto l = ListDrawer(root_, "Drawer1");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ(l->files.size(), 2u);
  EXPECT_EQ(l->files[0].path, "a.CCI");
  EXPECT_EQ(l->files[0].digest, SHA256Hex("doc a"));
  EXPECT_EQ(l->files[1].path, "sub/b.ccd");
  // Two reasons lead to the ignored list: notes.pdf has another type, and empty.ccd has the right
  // type but no bytes. The excluded desktop.ini shows up in neither list.
  EXPECT_EQ(l->ignored, (std::vector<std::string>{"empty.ccd", "notes.pdf"}));
}

TEST_F(ListingTest, LocalSourceOptionPointsTheDemoTenantAtAFolderOrACabinet) {
  ASSERT_TRUE(core::MkdirAll(root_ + "/cab", 0755));
  Config c = Config::Demo();
  ASSERT_TRUE(UseLocalSource(c, "filecabinetcs", root_ + "/cab", {"Drawer/big.ccd"}));
  EXPECT_EQ(c.tenants[0].source, "filecabinetcs");
  EXPECT_EQ(c.tenants[0].componentLocation, root_ + "/cab");
  EXPECT_EQ(c.tenants[0].sourcePath, root_ + "/cab");
  EXPECT_EQ(c.tenants[0].expectedSkips, (std::vector<std::string>{"Drawer/big.ccd"}));
  EXPECT_EQ(c.tenants[1].source, "filefolders");  // the tenant without workload keeps its own

  struct Case {
    const char* kind;
    std::string path;
    std::vector<std::string> skips;
    const char* error;
  };
  // Each row breaks one rule only; "docit", for example, comes with a folder that exists. The
  // messages are matched as substrings because the full path contains the random name of the
  // temporary folder.
  const std::vector<Case> cases = {
      {"docit", root_, {}, "source kind \"docit\" is not filefolders or filecabinetcs"},
      {"filefolders", root_ + "/none", {}, "/none is not a folder"},
      {"filefolders", root_, {"../outside"}, "expected skip \"../outside\" is not a clean relative path"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.error);
    Config d = Config::Demo();
    auto st = UseLocalSource(d, cs.kind, cs.path, cs.skips);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(cs.error), std::string::npos) << st.error().Message();
    // A refused call must leave the configuration as it was, so the source path is still empty.
    EXPECT_EQ(d.tenants[0].sourcePath, "");
  }
  auto parsed = ParseConfig(core::Json{{"tenants", {{{"id", "t"}, {"expected_skips", {"/abs"}}}}}, {"users", core::Json::array()}});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().Message().find("not a clean relative path"), std::string::npos);
}

TEST(TallyTest, EveryFileOnceIntactOrExplained) {
  // Listing paths are relative to the unit, while files received in a package carry the unit name
  // in front, here "C/". The digests are made-up text, enough because the tally only has to
  // compare them.
  const UnitListing folder{{{"a.txt", 5, "aaaa0001"}, {"sub/b.pdf", 4, "bbbb0002"}, {"big.iso", 3000000000, ""}}, {}};
  const UnitListing drawer{{{"x/doc.ccd", 3, "d1"}, {"y/doc.ccd", 3, "d2"}, {"z.cci", 2, "d3"}}, {"n.pdf"}};
  struct Case {
    const char* name;
    // A reference, so folder and drawer have to outlive the table of cases.
    const UnitListing& listing;
    MatchBy by;
    std::set<std::string> skips;
    std::vector<ReceivedFile> received;
    int64_t received_count;
    // Missing, duplicated and skipped files are named as in the listing, mismatched and unexpected
    // ones as they arrived. A wrong digest therefore gives "a.txt" as missing and "C/a.txt" as
    // mismatched.
    std::vector<std::string> missing, duplicated, skipped, mismatched, unexpected;
  };
  // With MatchBy::FileName the digest tells equal names apart. When d1 arrives twice, the first
  // copy accounts for x/doc.ccd and the second is its duplicate, so y/doc.ccd stays missing. When
  // d9 and d2 arrive, d2 accounts for y/doc.ccd, d9 fits neither file and is a mismatch, and
  // x/doc.ccd is missing.
  const std::vector<Case> cases = {
      {"all there, the big file declared skipped", folder, MatchBy::UnitPath, {"big.iso"},
       {{"C/a.txt", 5, "aaaa0001"}, {"C/sub/b.pdf", 4, "bbbb0002"}}, 2, {}, {}, {"big.iso"}, {}, {}},
      {"undeclared skip is missing", folder, MatchBy::UnitPath, {},
       {{"C/a.txt", 5, "aaaa0001"}, {"C/sub/b.pdf", 4, "bbbb0002"}}, 2, {"big.iso"}, {}, {}, {}, {}},
      {"a file in two parts", folder, MatchBy::UnitPath, {"big.iso"},
       {{"C/a.txt", 5, "aaaa0001"}, {"C/sub/b.pdf", 4, "bbbb0002"}, {"C/a.txt", 5, "aaaa0001"},
        {"C/a.txt", 5, "aaaa0001"}},
       2, {}, {"a.txt"}, {"big.iso"}, {}, {}},
      {"wrong digest and wrong size", folder, MatchBy::UnitPath, {"big.iso"},
       {{"C/a.txt", 5, "ffffffff"}, {"C/sub/b.pdf", 5, "bbbb0002"}}, 0, {"a.txt", "sub/b.pdf"}, {}, {"big.iso"},
       {"C/a.txt", "C/sub/b.pdf"}, {}},
      {"under another client folder, or not in the folder", folder, MatchBy::UnitPath, {"big.iso"},
       {{"D/a.txt", 5, "aaaa0001"}, {"C/new.txt", 1, "00000001"}, {"C/sub/b.pdf", 4, "bbbb0002"}}, 1, {"a.txt"}, {},
       {"big.iso"}, {}, {"D/a.txt", "C/new.txt"}},
      {"a declared skip that arrives anyway counts as received", folder, MatchBy::UnitPath, {"a.txt", "big.iso"},
       {{"C/a.txt", 5, "aaaa0001"}, {"C/sub/b.pdf", 4, "bbbb0002"}}, 2, {}, {}, {"big.iso"}, {}, {}},
      {"same file name in two subfolders of a drawer", drawer, MatchBy::FileName, {},
       {{"doc.ccd", 3, "d2"}, {"doc.ccd", 3, "d1"}, {"z.cci", 2, "d3"}}, 3, {}, {}, {}, {}, {}},
      {"one of two same-named files sent twice", drawer, MatchBy::FileName, {},
       {{"doc.ccd", 3, "d1"}, {"doc.ccd", 3, "d1"}, {"z.cci", 2, "d3"}}, 2, {"y/doc.ccd"}, {"x/doc.ccd"}, {}, {}, {}},
      {"dms file of another content, and one not in the drawer", drawer, MatchBy::FileName, {"z.cci"},
       {{"doc.ccd", 3, "d9"}, {"doc.ccd", 3, "d2"}, {"n.pdf", 7, "d4"}}, 1, {"x/doc.ccd"}, {}, {"z.cci"},
       {"doc.ccd"}, {"n.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tally t = TallyUnit("C", c.listing, c.skips, c.received, c.by);
    EXPECT_EQ(t.expected, static_cast<int64_t>(c.listing.files.size()));
    // Counts distinct listed files, not arrivals: a.txt three times and sub/b.pdf once make 2.
    EXPECT_EQ(t.received, c.received_count);
    EXPECT_EQ(t.missing, c.missing);
    EXPECT_EQ(t.duplicated, c.duplicated);
    EXPECT_EQ(t.skipped, c.skipped);
    EXPECT_EQ(t.mismatched, c.mismatched);
    EXPECT_EQ(t.unexpected, c.unexpected);
    EXPECT_EQ(t.ignored, c.listing.ignored);
    // Declared skips and ignored files do not spoil a clean tally; the other four lists each do.
    bool clean = c.missing.empty() && c.duplicated.empty() && c.mismatched.empty() && c.unexpected.empty();
    EXPECT_EQ(t.Clean(), clean);
    EXPECT_EQ(t.Problem().empty(), clean) << t.Problem();
    core::Json j = t.ToJSON();
    EXPECT_EQ(j["missing"], c.missing.size());
    EXPECT_EQ(j["missing_paths"].size(), c.missing.size());
    EXPECT_EQ(j["clean"], clean);
  }
}

}  // namespace
}  // namespace orlank::devservice::testing
