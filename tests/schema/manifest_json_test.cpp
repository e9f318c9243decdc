/*
 * Checks the manifest's JSON writer and the packed file list it reads from. The writer's output is
 * compared with a generic JSON tree put through the general encoder, and with literal text, so an
 * error common to both encoders would still show. Further tests cover streaming to a sink, the
 * upload totals that leave out skipped files, and the list's round trip through its encoded form.
 */
#include "schema/manifest_json.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orlank::schema {
namespace {

// The data aims at the places where two encoders could differ: HTML characters, an invalid UTF-8
// byte, a non-ASCII client name, a size above 2^31 and clients added out of order.
Manifest sample() {
  Manifest m;
  m.manifestVersion = "1.0";
  m.generatedAt = "2025-03-01T14:05:09Z";
  m.tenantID = "t<&>";
  m.clients["b/Client"] = std::make_shared<const ClientFileList>(
      ClientFileList{{"docs/a&b.pdf", 10, false}, {"empty.txt", 0, true}, {"bad\xff.txt", 3, false}});
  m.clients["A"] = PlaceholderList();
  m.clients["Émile"] = std::make_shared<const ClientFileList>(ClientFileList{{"x", 2147483649, true}});
  // Three clients, but only the two files not marked as skipped: 10 + 3 = 13 bytes.
  m.summary = {3, 2, 13};
  return m;
}

// The same document as a generic tree, for the general encoder to write.
core::Json asTree(const Manifest& m) {
  // Members are added in the order the writer emits them, summary before clients. The comparison
  // is on text, so a different order would fail it.
  core::Json j = core::Json::object();
  j["manifestVersion"] = m.manifestVersion;
  j["generatedAt"] = m.generatedAt;
  j["tenantId"] = m.tenantID;
  j["summary"] = {{"totalClients", m.summary.totalClients},
                  {"totalFiles", m.summary.totalFiles},
                  {"totalSizeBytes", m.summary.totalSizeBytes}};
  core::Json clients = core::Json::object();
  for (const auto& [name, files] : m.clients) {
    core::Json list = core::Json::array();
    for (const auto& f : *files) {
      core::Json o = {{"path", f.path}, {"sizeBytes", f.sizeBytes}};
      // The member is left out, not written as false, for a file that is not skipped.
      if (f.skipped) o["skipped"] = true;
      list.push_back(o);
    }
    clients[name] = list;
  }
  j["clients"] = clients;
  return j;
}

TEST(ManifestJSON, MatchesTheGeneralEncoderInBothStyles) {
  Manifest m = sample();
  // The compact form ends with a newline and the indented one does not.
  EXPECT_EQ(EncodeManifest(m), core::Marshal(asTree(m)) + "\n");
  EXPECT_EQ(MarshalManifestIndent(m), core::MarshalIndent(asTree(m), "", "  "));
}

TEST(ManifestJSON, ExactCompactBytes) {
  Manifest m;
  m.manifestVersion = "1.0";
  m.generatedAt = "2025-03-01T14:05:09Z";
  m.tenantID = "t1";
  m.clients["Z"] = std::make_shared<const ClientFileList>(ClientFileList{{"a<b>.txt", 5, false}});
  m.clients["A"] = PlaceholderList();
  m.summary = {2, 1, 5};
  EXPECT_EQ(EncodeManifest(m),
            R"({"manifestVersion":"1.0","generatedAt":"2025-03-01T14:05:09Z","tenantId":"t1",)"
            R"("summary":{"totalClients":2,"totalFiles":1,"totalSizeBytes":5},)"
            R"("clients":{"A":[{"path":"","sizeBytes":0,"skipped":true}],"Z":[{"path":"a\u003cb\u003e.txt","sizeBytes":5}]}})"
            "\n");
  // Only the clients are cleared. The summary still says 2, 1 and 5, which shows that the writer
  // copies it and does not recount.
  m.clients.clear();
  EXPECT_EQ(MarshalManifestIndent(m),
            "{\n  \"manifestVersion\": \"1.0\",\n  \"generatedAt\": \"2025-03-01T14:05:09Z\",\n"
            "  \"tenantId\": \"t1\",\n  \"summary\": {\n    \"totalClients\": 2,\n    \"totalFiles\": 1,\n"
            "    \"totalSizeBytes\": 5\n  },\n  \"clients\": {}\n}");
}

TEST(ManifestJSON, StreamsInBlocksAndStopsOnSinkFailure) {
  Manifest m = sample();
  auto big = std::make_shared<ClientFileList>();
  // 20000 entries are meant to exceed one block, so that the sink is called more than once and the
  // joins between blocks are tested.
  for (int i = 0; i < 20000; ++i) big->push_back({"folder/file-" + std::to_string(i) + ".pdf", i, false});
  m.clients["big"] = big;
  std::string whole;
  int blocks = 0;
  auto st = WriteManifestJSON(m, JSONStyle::Compact, [&](std::string_view b) -> core::Status {
    ++blocks;
    // A string_view owns no data, so the block is copied during the call.
    whole.append(b);
    return core::Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_GT(blocks, 1);
  EXPECT_EQ(whole, EncodeManifest(m));

  int calls = 0;
  auto failed = WriteManifestJSON(m, JSONStyle::Indent, [&](std::string_view) -> core::Status {
    ++calls;
    return core::Fail("disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  // The writer stops at the first failed block and passes the sink's error on unchanged.
  EXPECT_EQ(calls, 1);
}

TEST(Manifest, UploadCountsSkipSkippedFiles) {
  Manifest m = sample();
  EXPECT_EQ(m.UploadFileCount(), 2);
  // Only docs/a&b.pdf (10) and the file with the invalid byte (3) count; the skipped file of
  // 2147483649 bytes would otherwise dominate the sum.
  EXPECT_EQ(m.UploadSizeBytes(), 13);
}

}  // namespace
}  // namespace orlank::schema

namespace orlank::schema {
namespace {

// The packed list gives back exactly what went in, in order, whatever the
// paths share with their neighbours.
TEST(ClientFileList, GivesBackWhatWentIn) {
  // Neighbouring paths share long prefixes, shrink to a prefix of the one before or share nothing.
  // The sizes lie around limits: 127 and 128 on either side of seven bits, 2^31 and one more, and
  // 2^62. The path of over 300 bytes is longer than a single byte can count.
  const std::vector<ClientFile> files = {
      {"", 0, true},                                    // the placeholder
      {"Tax/2019/letter-0001.pdf", 10, false},
      {"Tax/2019/letter-0002.pdf", 2147483648, false},  // exactly 2 GiB
      {"Tax/2019/letter-0002.pdf.bak", 2147483649, true},
      {"Tax/2019/l", 1, false},                         // shorter than the one before
      {"Tax", 127, false},                              // a prefix of the one before
      {"bad\xff/Ünal & Co <x>.txt", 128, false},
      {std::string(300, 'a') + "/end", int64_t{1} << 62, false},
      {"z", 0, true},
  };
  ClientFileList l;
  for (const auto& f : files) l.push_back(f);
  // Copied before shrink_to_fit, so the comparison shows that shrinking leaves the content alone.
  ClientFileList copy = l;
  l.shrink_to_fit();
  EXPECT_EQ(l, copy);
  EXPECT_EQ(l.size(), files.size());
  EXPECT_EQ(std::vector<ClientFile>(l.begin(), l.end()), files);
  // The encoded bytes and the entry count together are enough to rebuild an equal list.
  EXPECT_EQ(ClientFileList::FromEncoded(std::string(l.Encoded()), l.size()), l);
  EXPECT_TRUE(ClientFileList{}.empty());
  EXPECT_EQ(ClientFileList{}.begin(), ClientFileList{}.end());
}

}  // namespace
}  // namespace orlank::schema
