// The uploaded manifest file: the compact document, and nothing left behind
// when it cannot be written.
#include "manifestio/temp_manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/strings.h"
#include "schema/manifest_json.h"

namespace orlank::manifestio {
namespace {

// Writes a small manifest to a temporary file and checks its text, size and name, then checks that
// failed calls leave no file. The document built here has an ampersand and angle brackets to
// escape, and a size of 3 * 2^30, which does not fit in a signed 32-bit integer. The fixture gives
// each test an empty folder of its own, so counting its entries shows leftovers.
schema::Manifest sample() {
  schema::Manifest m;
  m.manifestVersion = schema::kManifestVersion;
  m.generatedAt = "2025-03-01T14:05:09Z";
  m.tenantID = "tenant-<1>";
  m.clients["Acme & Co"] = std::make_shared<const schema::ClientFileList>(
      schema::ClientFileList{{"a.txt", 3, false}, {"big.iso", 3LL << 30, true}});
  m.clients["Empty"] = schema::PlaceholderList();
  m.summary = {2, 1, 3};
  return m;
}

class TempManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-manifestio-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)core::RemoveAll(dir_); }
  // value() relies on the folder being readable, which holds between SetUp and TearDown.
  size_t files() { return core::ReadDir(dir_).value().size(); }
  std::string dir_;
};

TEST_F(TempManifestTest, WritesTheCompactDocumentOnOneLine) {
  auto m = sample();
  auto f = WriteTempManifest(&m, dir_);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(core::HasPrefix(core::BaseName(f->path), "orlank-manifest-"));
  EXPECT_TRUE(core::HasSuffix(f->path, ".json"));
  std::string text = core::ReadFile(f->path).value();
  EXPECT_EQ(text, schema::EncodeManifest(m));
  // The first newline is also the last character, so there is exactly one and it ends the
  // document.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // The ampersand in the client name must appear in its escaped form.
  EXPECT_NE(text.find("\\u0026"), std::string::npos);
  EXPECT_EQ(f->size, static_cast<int64_t>(text.size()));
  // The same document the saved copy holds, only laid out on one line.
  EXPECT_EQ(core::ParseJSON(text).value(), core::ParseJSON(schema::MarshalManifestIndent(m)).value());
}

TEST_F(TempManifestTest, FailuresLeaveNoFile) {
  auto nil = WriteTempManifest(nullptr, dir_);
  ASSERT_FALSE(nil);
  // A null manifest is reported as an error that callers can recognise by identity, not by its
  // text.
  EXPECT_TRUE(nil.error().Is(kErrManifestNil));

  auto m = sample();
  auto missing = WriteTempManifest(&m, dir_ + "/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::HasPrefix(missing.error().Message(), "create temp manifest: "));
  // The system error stays attached beneath the added prefix, so callers can still get at the
  // cause.
  EXPECT_NE(missing.error().As<core::ErrnoDetail>(), nullptr);
  // Covers both failed calls, as they were given the same folder or a path under it.
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace orlank::manifestio
