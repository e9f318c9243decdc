// The part PUT: which statuses succeed, what is logged (never the
// signature), upload progress, local file:// copies behind their opt-in, and
// the object key a presigned URL names.
#include "agent/presigned_put.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/fakes.h"
#include "core/fs.h"
#include "core/path.h"
#include "http/status.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PresignedPutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-presigned-put-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    (void)core::RemoveAll(dir_);
    EXPECT_EQ(cap_.Everything().find(testing::ScriptedStorage::kSignature), std::string::npos) << cap_.Everything();
  }
  std::string file(const std::string& name, size_t size) {
    std::string p = core::JoinPath(dir_, name);
    EXPECT_TRUE(core::WriteFile(p, std::string(size, 'z'), 0644));
    return p;
  }

  testing::Capture cap_;
  testing::ScriptedStorage storage_;
  std::string dir_;
};

TEST_F(PresignedPutTest, OnlyTwoHundredTwoHundredOneAndTwoHundredFourSucceed) {
  const std::string part = file("part.zip", 1000);
  for (int status : {200, 201, 204, 202, 299, 400, 403, 404, 500, 503}) {
    SCOPED_TRACE(status);
    storage_.Script({{status, ""}});
    auto st = PutFileToPresignedURL(core::Background(), storage_.URL("/b/x/part.zip"), part, "application/zip", 2, 3,
                                    "Acme");
    bool ok = status == 200 || status == 201 || status == 204;
    ASSERT_EQ(st.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(http::StatusOf(st.error()), status);
      EXPECT_EQ(st.error().Message(), "upload failed: status " + std::to_string(status));
    }
  }
  EXPECT_EQ(storage_.Puts().back().body, std::string(1000, 'z'));
  EXPECT_EQ(storage_.Puts().back().contentType, "application/zip");
}

TEST_F(PresignedPutTest, LogsTheRequestWithoutItsQueryAndCutsALongErrorBody) {
  const std::string part = file("part.zip", 10);
  storage_.Script({{403, std::string(5000, 'x')}});
  std::string longPath = "/bucket/" + std::string(100, 'p') + "/part.zip";
  auto st = PutFileToPresignedURL(core::Background(), storage_.URL(longPath), part, "application/zip", 1, 1, "Acme");
  ASSERT_FALSE(st);
  ASSERT_EQ(cap_.LinesWith("msg=\"upload put\""), 1u);
  std::string put;
  for (const auto& l : cap_.Lines()) {
    if (l.find("upload put") != std::string::npos) put = l;
  }
  EXPECT_NE(put.find("host=127.0.0.1:"), std::string::npos) << put;
  EXPECT_NE(put.find("path=" + longPath.substr(0, 80) + "..."), std::string::npos) << put;
  EXPECT_NE(put.find("status=403 part=1 parts=1"), std::string::npos) << put;
  EXPECT_EQ(put.find("X-Amz"), std::string::npos);
  ASSERT_EQ(cap_.LinesWith("upload error body"), 1u);
  EXPECT_EQ(cap_.LinesWith("body=" + std::string(200, 'x') + "..."), 1u);
}

TEST_F(PresignedPutTest, ProgressCountsTheBodyUpToItsSize) {
  const std::string part = file("part.zip", 3 * 1024 * 1024);
  ASSERT_TRUE(PutFileToPresignedURL(core::Background(), storage_.URL("/b/p.zip"), part, "application/zip", 2, 5, "Acme"));
  auto ev = cap_.Named(shellutil::kEventAgentProgress);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.back().arg, (core::Json{{"stage", "upload"}, {"step", 0}, {"steps", 0}, {"part", 2}, {"partTotal", 5},
                                       {"extractId", "Acme"}, {"bytes", 3 * 1024 * 1024}, {"total", 3 * 1024 * 1024}}));
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_GT(ev[i].arg["bytes"], ev[i - 1].arg["bytes"]);

  // An empty file is sent with no body and reports nothing.
  const std::string empty = file("empty.zip", 0);
  ASSERT_TRUE(PutFileToPresignedURL(core::Background(), storage_.URL("/b/e.zip"), empty, "", 1, 1, "Acme"));
  EXPECT_EQ(cap_.Named(shellutil::kEventAgentProgress).size(), ev.size());
  EXPECT_EQ(storage_.Puts().back().body, "");
}

TEST_F(PresignedPutTest, MissingFileFailsWithoutARequest) {
  auto st = PutFileToPresignedURL(core::Background(), storage_.URL("/b/p.zip"), dir_ + "/nope.zip", "", 1, 1, "A");
  ASSERT_FALSE(st);
  EXPECT_EQ(http::StatusOf(st.error()), std::nullopt);
  EXPECT_TRUE(storage_.Puts().empty());
}

TEST_F(PresignedPutTest, FileURLsCopyOnlyWhenAllowed) {
  const std::string part = file("part.zip", 42);
  const std::string dest = dir_ + "/out/deeper/part.zip";
  {
    ScopedEnv off(upload::kAllowFileURLsEnv, nullptr);
    auto st = PutFileToPresignedURL(core::Background(), "file://" + dest, part, "application/zip", 1, 1, "A");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(upload::kErrFileURLsDisabled));
    EXPECT_FALSE(core::Exists(dir_ + "/out"));
  }
  {
    ScopedEnv on(upload::kAllowFileURLsEnv, "1");
    ASSERT_TRUE(PutFileToPresignedURL(core::Background(), "file://" + dest, part, "application/zip", 1, 1, "A"));
    EXPECT_EQ(core::ReadFile(dest).value(), std::string(42, 'z'));
  }
  EXPECT_TRUE(storage_.Puts().empty());
  EXPECT_EQ(cap_.LinesWith("upload put"), 0u);
}

TEST(UploadKeyTest, KeyByAddressingStyle) {
  struct Case {
    std::string url, key;
  };
  std::vector<Case> cases = {
      {"https://s3.amazonaws.com/bucket/a/b.zip?X-Amz-Signature=s", "a/b.zip"},
      {"https://s3.eu-west-1.amazonaws.com/bucket/a/b.zip", "a/b.zip"},
      {"https://s3.example.com:9000/bucket/a/b.zip", "a/b.zip"},
      {"https://bucket.s3.amazonaws.com/bucket/a/b.zip", "bucket/a/b.zip"},
      {"http://127.0.0.1:8080/storage/orlank/t/a/m.json?sig=1", "storage/orlank/t/a/m.json"},
      {"https://s3.amazonaws.com/only", "only"},
      {"https://s3.amazonaws.com/bucket/a%20b/c.zip", "a b/c.zip"},
      {"https://host.example", ""},
      {"https://host.example/", ""},
      {"https://host.example/%zz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUploadKeyFromPresignURL(c.url), c.key) << c.url;
}

}  // namespace
}  // namespace orlank::agent
