// What goes into a part and what is skipped, through the part builder on
// real folders: names the cloud cannot store, names an extract already wrote
// (letter case ignored, across parts), files that change while they are read
// (once: packed as they now are; twice: skipped), files that vanish with the
// source folder still there (skipped) or with it gone (no skip: the source is
// disconnected). Every stored part is read back with minizip.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "agent/file_stream.h"
#include "agent/pack_entry.h"
#include "core/fs.h"
#include "core/utf8.h"

namespace orlank::agent {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> readZip(const std::string& path) {
  std::map<std::string, std::string> out;
  // A part whose files were all skipped is the end record alone, which
  // minizip does not open.
  if (core::ReadFile(path).value_or("") == std::string("PK\x05\x06", 4) + std::string(18, '\0')) return out;
  unzFile uf = unzOpen64(path.c_str());
  EXPECT_NE(uf, nullptr) << path;
  if (uf == nullptr) return out;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    char name[4096];
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    std::string content(info.uncompressed_size, '\0');
    unzOpenCurrentFile(uf);
    if (!content.empty()) unzReadCurrentFile(uf, content.data(), static_cast<unsigned>(content.size()));
    unzCloseCurrentFile(uf);
    EXPECT_FALSE(out.contains(name)) << "a second entry named " << name;
    out[name] = content;
  }
  unzClose(uf);
  return out;
}

// The hook is a plain function: the case under test reaches it through this.
std::function<void(const std::string&, int)> onRead;
void hookThunk(const std::string& path, int read) {
  if (onRead) onRead(path, read);
}

class PackEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-pack-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    source = root_ + "/source";
    parts = root_ + "/parts";
    fs::create_directories(parts);
    SetPackReadHook(&hookThunk);
  }
  void TearDown() override {
    SetPackReadHook(nullptr);
    onRead = nullptr;
    fs::remove_all(root_);
  }
  void file(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(source) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string root_, source, parts;
};

struct PackCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative to "client"
  std::function<void(const std::string& source, const std::string& path, int read)> whileRead;
  int64_t budget;
  std::map<std::string, std::string> packed;   // entry name -> content, over all parts
  std::map<std::string, std::string> skipped;  // path as reported -> reason
  bool disconnected;
};

TEST_F(PackEntryTest, WhatGoesIntoThePartsAndWhatIsSkipped) {
  const std::string big(300000, 'o');  // read in several blocks
  const std::string cut = big.substr(0, 1000);
  auto endsWith = [](const std::string& p, const std::string& tail) { return p.ends_with("/" + tail); };
  std::vector<PackCase> cases = {
      {"names the cloud cannot store, or that are not UTF-8",
       {{"back/slash.txt", "real"}, {"back\\slash.txt", "other"}, {"notes.", "dot"}, {"CON.txt", "dev"},
        {"a:b.txt", "colon"}, {"dir ./x.txt", "in odd folder"}, {"bad\xff.txt", "1"}, {"bad\xfe.txt", "2"},
        {"odd\xff/x.txt", "3"}, {"fine/Übersicht.txt", "ok"}},
       nullptr,
       int64_t{1} << 30,
       {{"client/back/slash.txt", "real"}, {"client/fine/Übersicht.txt", "ok"}},
       {{"back\\slash.txt", std::string(kPrefixUnsafeFile) + "contains reserved characters"},
        {"notes.", std::string(kPrefixUnsafeFile) + "ends with dot or space"},
        {"CON.txt", std::string(kPrefixUnsafeFile) + "reserved device name"},
        {"a:b.txt", std::string(kPrefixUnsafeFile) + "contains reserved characters"},
        {"dir ./x.txt", std::string(kPrefixUnsafeFolder) + "ends with dot or space"},
        {R"(bad\xff.txt)", kReasonFileNotUTF8},
        {R"(bad\xfe.txt)", kReasonFileNotUTF8},
        {R"(odd\xff/x.txt)", kReasonFolderNotUTF8}},
       false},
      // A budget of one file per part: the second name meets the first in
      // another part.
      {"names that differ only in letter case, in two parts",
       {{"Report.pdf", "upper"}, {"report.pdf", "lower"}, {"Docs/a.txt", "A"}, {"docs/A.TXT", "a again"},
        {"docs/b.txt", "b"}},
       nullptr,
       200,
       {{"client/Report.pdf", "upper"}, {"client/Docs/a.txt", "A"}, {"client/docs/b.txt", "b"}},
       {{"report.pdf", kReasonSameName}, {"docs/A.TXT", kReasonSameName}},
       false},
      {"changed once while read: packed as it now is",
       {{"a.txt", "a"}, {"moving.bin", big}, {"z.txt", "z"}},
       [&](const std::string& src, const std::string& p, int read) {
         if (endsWith(p, "moving.bin") && read == 1) {
           ASSERT_EQ(::truncate((src + "/client/moving.bin").c_str(), 1000), 0);
         }
       },
       int64_t{1} << 30,
       {{"client/a.txt", "a"}, {"client/moving.bin", cut}, {"client/z.txt", "z"}},
       {},
       false},
      {"changed at every read: skipped",
       {{"a.txt", "a"}, {"moving.bin", big}, {"z.txt", "z"}},
       [&](const std::string& src, const std::string& p, int) {
         if (!endsWith(p, "moving.bin")) return;
         std::ofstream(src + "/client/moving.bin", std::ios::app) << "more";
       },
       int64_t{1} << 30,
       {{"client/a.txt", "a"}, {"client/z.txt", "z"}},
       {{"moving.bin", kReasonChanged}},
       false},
      {"a later file vanishes, the folder stays: skipped as not found",
       {{"a.bin", big}, {"b.txt", "b"}, {"c.txt", "c"}},
       [&](const std::string& src, const std::string& p, int) {
         if (endsWith(p, "a.bin")) fs::remove(src + "/client/b.txt");
       },
       int64_t{1} << 30,
       {{"client/a.bin", big}, {"client/c.txt", "c"}},
       {{"b.txt", "file not found"}},
       false},
      {"a later file vanishes with the whole source: disconnected, nothing skipped",
       {{"a.bin", big}, {"b.txt", "b"}},
       [&](const std::string& src, const std::string& p, int) {
         if (endsWith(p, "a.bin")) fs::rename(src, src + ".unplugged");
       },
       int64_t{1} << 30,
       {},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source);
    fs::remove_all(source + ".unplugged");
    for (const auto& [rel, content] : c.files) file("client/" + rel, content);
    onRead = [&](const std::string& p, int read) {
      if (c.whileRead) c.whileRead(source, p, read);
    };
    auto b = StreamingChunkBuilder::Open(source, "client");
    ASSERT_TRUE(b) << b.error().Message();
    std::map<std::string, std::string> skips;
    (*b)->SetOnSkip([&](const std::string& p, const std::string& r) {
      EXPECT_TRUE(core::ValidUTF8(p)) << p;
      EXPECT_FALSE(skips.contains(p)) << p;
      skips[p] = r;
    });
    std::map<std::string, std::string> packed;
    std::optional<core::Error> failure;
    for (;;) {
      auto chunk = (*b)->NextChunk(nullptr, c.budget, nullptr, parts);
      if (!chunk) {
        if (!chunk.error().Is(kErrEndOfStream)) failure = chunk.error();
        break;
      }
      for (auto& [n, content] : readZip(chunk->zipPath)) {
        EXPECT_FALSE(packed.contains(n)) << "written twice: " << n;
        packed[n] = content;
      }
      fs::remove(chunk->zipPath);
    }
    (*b)->Close();
    if (c.disconnected) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(UnreachablePath(*failure), source + "/client") << failure->Message();
    } else {
      EXPECT_FALSE(failure) << failure->Message();
    }
    EXPECT_EQ(skips, c.skipped);
    EXPECT_EQ(packed.size(), c.packed.size());
    for (const auto& [n, content] : c.packed) {
      ASSERT_TRUE(packed.contains(n)) << n;
      EXPECT_TRUE(packed[n] == content) << n << ": " << packed[n].size() << " bytes";
    }
    EXPECT_TRUE(fs::is_empty(parts));
  }
}

TEST(UnsafeEntryReasonTest, FoldersAreJudgedFromTheTopThenTheFile) {
  EXPECT_EQ(UnsafeEntryReason("a/b/c.txt"), "");
  EXPECT_EQ(UnsafeEntryReason("Übersicht/Straße ß.txt"), "");
  EXPECT_EQ(UnsafeEntryReason("x./y\xff/z?"), std::string(kPrefixUnsafeFolder) + "ends with dot or space");
  EXPECT_EQ(UnsafeEntryReason("y\xff/z?"), kReasonFolderNotUTF8);
  EXPECT_EQ(UnsafeEntryReason("y/z?"), std::string(kPrefixUnsafeFile) + "contains reserved characters");
  EXPECT_EQ(UnsafeEntryReason("y/tab\there"), std::string(kPrefixUnsafeFile) + "contains control characters");
}

// Only names with an element that a sibling repeats in another letter case
// are remembered; the rest cannot meet another name.
TEST(TwinScopeTest, OnlyNamesThroughTwinElementsAreAtRisk) {
  char tmpl[] = "/tmp/orlank-twins-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  for (const char* rel : {"Report.pdf", "report.pdf", "other.txt", "Docs/a.txt", "docs/A.TXT", "docs/b.txt",
                          "x/y.txt", "x/Z/z.txt", "Ärger/a.txt", "ärger/b.txt"}) {
    fs::create_directories((fs::path(root) / rel).parent_path());
    std::ofstream(fs::path(root) / rel) << "x";
  }
  TwinScope twins(root);
  const std::vector<std::pair<std::string, bool>> want = {
      {"Docs/a.txt", true}, {"Report.pdf", true}, {"docs/A.TXT", true}, {"docs/b.txt", true},
      {"other.txt", false}, {"report.pdf", true}, {"x/Z/z.txt", false}, {"x/y.txt", false},
      {"Ärger/a.txt", true}, {"ärger/b.txt", true}, {"/elsewhere/f.txt", true}, {"x/y.txt", false}};
  for (const auto& [rel, risk] : want) EXPECT_EQ(twins.AtRisk(rel), risk) << rel;
  fs::remove_all(root);
}

TEST(EntryNamesTest, LetterCaseIsIgnoredAndTheTableGrows) {
  EntryNames names;
  EXPECT_FALSE(names.Contains("Report.pdf"));
  names.Add("Report.pdf");
  EXPECT_TRUE(names.Contains("report.PDF"));
  EXPECT_TRUE(names.Contains("REPORT.pdf"));
  names.Add("Ärger/Straße.txt");
  EXPECT_TRUE(names.Contains("ärger/straße.txt"));
  for (int i = 0; i < 5000; ++i) names.Add("f" + std::to_string(i));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(names.Contains("F" + std::to_string(i))) << i;
  EXPECT_FALSE(names.Contains("f5000"));
  EXPECT_TRUE(names.Contains("report.pdf"));
}

}  // namespace
}  // namespace orlank::agent
