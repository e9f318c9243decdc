// The two upload-URL adapters: what reaches the service and what does not.
#include "uploadurls/presign_provider.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlank::uploadurls {
namespace {

// Gives the two adapters lambdas in place of the service call and checks which arguments arrive
// and what comes back. One adapter leaves out the file name and the other passes it on, while the
// function's URL or error reaches the caller with its text unchanged. Built without a function,
// both return an error of their own.
TEST(UploadURLProviderTest, APIProviderAsksByTypeOnly) {
  std::vector<std::string> asked;
  APIUploadURLProvider p([&](const core::ContextPtr&, const std::string& type) -> core::Result<std::string> {
    asked.push_back(type);
    return "https://storage/x";
  });
  ASSERT_EQ(p.GetURL(core::Background(), "part-1.zip", "package").value(), "https://storage/x");
  ASSERT_EQ(p.GetURL(core::Background(), "part-2.zip", "package").value(), "https://storage/x");
  // The calls named different files, yet the two records are equal: only the type got through.
  EXPECT_EQ(asked, (std::vector<std::string>{"package", "package"}));
}

TEST(UploadURLProviderTest, CabinetProviderPassesTheFileName) {
  std::vector<std::pair<std::string, std::string>> asked;
  CabinetUploadURLProvider p(
      [&](const core::ContextPtr&, const std::string& name, const std::string& type) -> core::Result<std::string> {
        asked.emplace_back(name, type);
        return core::Fail("presign failed: status=500");
      });
  auto r = p.GetURL(core::Background(), "DRAWER1.cci", "dms");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "presign failed: status=500");
  // A single record also shows that the failed call was not repeated.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"DRAWER1.cci", "dms"}}));
}

TEST(UploadURLProviderTest, AProviderWithoutItsFunctionSaysSo) {
  // Construction accepts the null function; the error comes from GetURL.
  APIUploadURLProvider api(nullptr);
  CabinetUploadURLProvider dms(nullptr);
  auto a = api.GetURL(core::Background(), "m.json", "manifest");
  auto d = dms.GetURL(core::Background(), "m.json", "dms");
  ASSERT_FALSE(a);
  ASSERT_FALSE(d);
  EXPECT_TRUE(a.error().Is(kErrAPIProviderNotInitialized));
  EXPECT_EQ(a.error().Message(), "upload url api provider not initialized");
  EXPECT_EQ(d.error().Message(), "dms upload url api provider not initialized");
}

}  // namespace
}  // namespace orlank::uploadurls
