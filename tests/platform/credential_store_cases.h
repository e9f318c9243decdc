// Behaviour every credential-store backend shares. A test binary includes
// this file and instantiates CredentialStoreContract with its backends.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/credential_store.h"

namespace orlank::platform::testing {

// The factory is called from SetUp, once per test, so a backend whose entries outlive the store
// object can show one test what another saved.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<CredentialStore>()> make;
};
inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

// Both entries are deleted before and after a test, since a backend may keep them beyond the store
// object or even the process. The results are dropped because deleting an absent entry is an
// error, as MissingEntry requires.
class CredentialStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_TRUE(store_);
    (void)store_->Delete(kService, kAccount);
    (void)store_->Delete(kService, "other");
  }
  void TearDown() override {
    // GoogleTest still runs TearDown after a fatal failure in SetUp, so the store can be null
    // here.
    if (store_) {
      (void)store_->Delete(kService, kAccount);
      (void)store_->Delete(kService, "other");
    }
  }
  static constexpr const char* kService = "OrlankFileMigrationTest";
  static constexpr const char* kAccount = "refresh_token";
  std::shared_ptr<CredentialStore> store_;
};

// Relies on the deletes in SetUp: an entry left by an interrupted run would make this Load
// succeed.
TEST_P(CredentialStoreContract, MissingEntry) {
  auto got = store_->Load(kService, kAccount);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCredentialNotFound)) << got.error().Message();
  auto del = store_->Delete(kService, kAccount);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(kErrCredentialNotFound)) << del.error().Message();
}

TEST_P(CredentialStoreContract, SaveOverwriteDelete) {
  const std::string first = "rt-1.\xC3\xBC-\xE2\x82\xAC";  // UTF-8 kept byte for byte
  ASSERT_TRUE(store_->Save(kService, kAccount, first));
  // The fallback text turns a failed Load into a readable mismatch instead of an access to a value
  // that is not there.
  EXPECT_EQ(store_->Load(kService, kAccount).value_or("<none>"), first);
  ASSERT_TRUE(store_->Save(kService, kAccount, "rt-2"));
  EXPECT_EQ(store_->Load(kService, kAccount).value_or("<none>"), "rt-2");
  // Another account is another entry.
  ASSERT_TRUE(store_->Save(kService, "other", "x"));
  ASSERT_TRUE(store_->Delete(kService, kAccount));
  EXPECT_FALSE(store_->Load(kService, kAccount));
  EXPECT_EQ(store_->Load(kService, "other").value_or("<none>"), "x");
}

// The limit is inclusive: kMaxCredentialBytes bytes are stored, one more is refused. The two
// values use different letters, so a refused Save that had already replaced or cut the earlier
// entry would show in the last comparison.
TEST_P(CredentialStoreContract, SizeLimitKeepsTheEarlierEntry) {
  const std::string atLimit(kMaxCredentialBytes, 'a');
  ASSERT_TRUE(store_->Save(kService, kAccount, atLimit));
  EXPECT_EQ(store_->Load(kService, kAccount).value_or(""), atLimit);
  const std::string tooLong(kMaxCredentialBytes + 1, 'b');
  auto st = store_->Save(kService, kAccount, tooLong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCredentialTooLarge));
  EXPECT_EQ(store_->Load(kService, kAccount).value_or(""), atLimit);
}

}  // namespace orlank::platform::testing
