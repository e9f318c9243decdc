// The Secret Service backend against a real keyring. run_with_keyring.sh
// starts a private D-Bus session with gnome-keyring; without one every test
// here fails, by design.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/credential_store_cases.h"

namespace orlank::platform {
namespace {

using testing::Backend;
using testing::CredentialStoreContract;

std::shared_ptr<CredentialStore> mustOpen() {
  auto s = NewSecretServiceCredentialStore();
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

INSTANTIATE_TEST_SUITE_P(Keyring, CredentialStoreContract,
                         ::testing::Values(Backend{"secret_service", mustOpen}), testing::BackendName);

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  pclose(p);
  return out;
}

TEST(SecretServiceTest, EntryLayoutSeenByOtherKeyringClients) {
  auto store = mustOpen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("OrlankFileMigration", "refresh_token", "rt-from-agent"));
  // Another client finds it by the service and account attributes.
  EXPECT_EQ(run("secret-tool lookup service OrlankFileMigration account refresh_token"), "rt-from-agent");
  EXPECT_NE(run("secret-tool search service OrlankFileMigration account refresh_token 2>&1")
                .find("label = OrlankFileMigration:refresh_token"),
            std::string::npos);
  // A new store object (a later run) reads it back.
  EXPECT_EQ(mustOpen()->Load("OrlankFileMigration", "refresh_token").value_or(""), "rt-from-agent");
  ASSERT_TRUE(store->Delete("OrlankFileMigration", "refresh_token"));
  EXPECT_EQ(run("secret-tool lookup service OrlankFileMigration account refresh_token"), "");
}

TEST(SecretServiceTest, ChosenWhenTheSessionOffersIt) {
  for (const char* forced : {"secret-service", ""}) {
    setenv("ORLANK_CREDENTIAL_STORE", forced, 1);
    auto s = OpenDefaultCredentialStore();
    ASSERT_TRUE(s) << forced << ": " << s.error().Message();
    EXPECT_EQ((*s)->Kind(), "secret-service") << forced;
  }
  unsetenv("ORLANK_CREDENTIAL_STORE");
}

}  // namespace
}  // namespace orlank::platform
