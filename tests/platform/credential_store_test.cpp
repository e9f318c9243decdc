// The memory and file credential stores, and how the process picks a store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/fs.h"
#include "core/path.h"
#include "platform/credential_store_cases.h"

namespace orlank::platform {
namespace {

using testing::Backend;
using testing::CredentialStoreContract;

// mkdtemp writes the chosen name over the X characters, so the template must be a writable array
// and not a pointer to a literal. An empty string means that no folder was created.
std::string makeTempDir() {
  char tmpl[] = "/tmp/orlank-cred-test-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

INSTANTIATE_TEST_SUITE_P(
    Backends, CredentialStoreContract,
    ::testing::Values(Backend{"memory", [] { return NewMemoryCredentialStore(); }},
                      Backend{"file",
                              [] {
                                // Being static, the folder is made once and shared by the stores
                                // this factory returns, so the tests of this backend work on one
                                // file and depend on the fixture's deletes. Nothing here creates
                                // "sub"; the first Save has to.
                                static const std::string dir = makeTempDir();
                                return NewFileCredentialStore(core::JoinPath(dir, "sub", "credentials.json"));
                              }}),
    testing::BackendName);

// SetUp creates only dir_. The folder named in path_ is left absent, so a test either lets Save
// create it or calls MkdirAll before it plants a file there.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    path_ = core::JoinPath(dir_, "OrlankFileMigration", "credentials.json");
  }
  void TearDown() override { (void)core::RemoveAll(dir_); }
  std::string dir_, path_;
};

TEST_F(FileStoreTest, PersistsAcrossInstancesWithPrivateMode) {
  ASSERT_TRUE(NewFileCredentialStore(path_)->Save("OrlankFileMigration", "refresh_token", "rt-abc"));
  auto info = core::Stat(path_);
  ASSERT_TRUE(info);
  // The mask keeps the nine permission bits: 0600 gives the owner read and write, and the group
  // and others nothing.
  EXPECT_EQ(info->mode & 0777, 0600u);
  // A later run reads what an earlier one stored.
  EXPECT_EQ(NewFileCredentialStore(path_)->Load("OrlankFileMigration", "refresh_token").value_or(""), "rt-abc");
  // Only the credential file is left in its folder (no temporary files).
  auto entries = core::ReadDir(core::DirName(path_));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "credentials.json");
}

TEST_F(FileStoreTest, CorruptFileFailsWithoutQuotingIt) {
  ASSERT_TRUE(core::MkdirAll(core::DirName(path_), 0700));
  // The JSON breaks off inside the secret itself, which is where a parser would be likely to quote
  // its input in the error message.
  ASSERT_TRUE(core::WriteFile(path_, "{\"OrlankFileMigration:refresh_token\": \"secret-tok", 0600));
  auto got = NewFileCredentialStore(path_)->Load("OrlankFileMigration", "refresh_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("secret-tok"), std::string::npos) << got.error().Message();
  // Damage must stay distinct from absence; a caller told "not found" could take the user for one
  // who never stored a token.
  EXPECT_FALSE(got.error().Is(kErrCredentialNotFound));
}

// Opening a FIFO for reading normally blocks until a writer appears, and reading /dev/zero never
// reaches an end. The store therefore has to refuse by file type before it tries to read the
// content, also when a link leads to the device.
TEST_F(FileStoreTest, FileThatIsNoCredentialFileFailsWithoutHanging) {
  ASSERT_TRUE(core::MkdirAll(core::DirName(path_), 0700));
  // Both kinds are planted at the same path, so the FIFO of the first pass must go before the link
  // can be made. On the first pass there is nothing to remove, and that result is ignored.
  for (const char* kind : {"fifo", "link to /dev/zero"}) {
    (void)core::RemoveFile(path_);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/zero", path_.c_str()), 0);
    }
    auto got = NewFileCredentialStore(path_)->Load("OrlankFileMigration", "refresh_token");
    ASSERT_FALSE(got) << kind;
    EXPECT_TRUE(got.error().Is(core::kErrNotRegularFile)) << kind << ": " << got.error().Message();
  }
}

// Environment for one test, restored afterwards.
class EnvVar {
 public:
  // A null value removes the variable for the lifetime of the object. The old value is copied
  // before the change because setenv and unsetenv may invalidate the pointer getenv returned.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left empty. When objects for the same
  // name nest, the reverse order of destruction brings back the outermost value last.
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(FileStoreTest, ChoiceOfStore) {
  EnvVar appData("AppData", dir_.c_str());
  // No session bus: the automatic choice cannot be the keyring.
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // D-Bus clients can fall back to a socket in XDG_RUNTIME_DIR when no address is set, so that
  // points to the test's own folder too.
  EnvVar runtime("XDG_RUNTIME_DIR", dir_.c_str());
  struct Case {
    const char* forced;
    const char* wantKind;  // nullptr: an error
  };
  // Unset and empty both mean the automatic choice, which ends at the file store here. A store
  // asked for by name is not replaced by another: "secret-service" without a bus is an error,
  // although the automatic choice would have found "file".
  for (const Case& c : {Case{"memory", "memory"}, Case{"file", "file"}, Case{nullptr, "file"}, Case{"", "file"},
                        Case{"keychain", nullptr}, Case{"secret-service", nullptr}}) {
    EnvVar forced("ORLANK_CREDENTIAL_STORE", c.forced);
    auto s = OpenDefaultCredentialStore();
    const std::string label = c.forced != nullptr ? c.forced : "<unset>";
    if (c.wantKind == nullptr) {
      EXPECT_FALSE(s) << label;
      continue;
    }
    ASSERT_TRUE(s) << label << ": " << s.error().Message();
    EXPECT_EQ((*s)->Kind(), c.wantKind) << label;
  }
  // The file store lives in the app-data folder.
  EnvVar forced("ORLANK_CREDENTIAL_STORE", "file");
  ASSERT_TRUE((*OpenDefaultCredentialStore())->Save("OrlankFileMigration", "refresh_token", "t"));
  EXPECT_TRUE(core::Exists(path_));
}

}  // namespace
}  // namespace orlank::platform
