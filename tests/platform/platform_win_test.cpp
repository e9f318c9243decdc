// The Windows platform layers, run for real under Wine: Credential Manager,
// the named mutex and pipe of the single instance with a second process,
// command-line quoting for started programs, and which URLs may be opened.
#include <windows.h>

#include <shellapi.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/fs.h"
#include "core/path.h"
#include "core/winapi.h"
#include "platform/credential_store_cases.h"
#include "platform/open_url.h"
#include "platform/single_instance.h"
#include "platform/win_process.h"
#include "testutil/scoped_env.h"

namespace orlank::platform {
namespace {

using testing::Backend;
using testing::CredentialStoreContract;

INSTANTIATE_TEST_SUITE_P(
    Backends, CredentialStoreContract,
    ::testing::Values(Backend{"credential_manager", [] { return NewCredentialManagerStore(); }},
                      Backend{"memory", [] { return NewMemoryCredentialStore(); }}),
    testing::BackendName);

// Saves through the store but reads with CredReadW, so the target name, persistence and blob
// format are checked as another Windows program would see them.
TEST(CredentialManager, TheEntryIsAGenericLocalMachineCredential) {
  testutil::ScopedEnv forced("ORLANK_CREDENTIAL_STORE", nullptr);
  auto store = OpenDefaultCredentialStore();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Kind(), "credential-manager");
  ASSERT_TRUE((*store)->Save("OrlankFileMigration", "refresh_token", "rt-win-1"));
  PCREDENTIALW cred = nullptr;
  // The target name is the service and the account joined by a colon.
  ASSERT_TRUE(CredReadW(L"OrlankFileMigration:refresh_token", CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::wstring(cred->UserName), L"refresh_token");
  // The blob carries a length and no terminator, so the string is built from both. It holds the
  // bytes of the text as given, 8 for "rt-win-1", not UTF-16.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cred->CredentialBlob), cred->CredentialBlobSize),
            "rt-win-1");
  // UserName and CredentialBlob point into the block freed here, so the checks on them have to
  // come first.
  CredFree(cred);
  // A later run (a new store object) reads it back.
  EXPECT_EQ(NewCredentialManagerStore()->Load("OrlankFileMigration", "refresh_token").value_or(""),
            "rt-win-1");
  // The credential outlives the process, so it is removed here; success also shows that the entry
  // was still there.
  EXPECT_TRUE((*store)->Delete("OrlankFileMigration", "refresh_token"));
}

TEST(CredentialManager, UnknownStoreNamesAreRefused) {
  testutil::ScopedEnv forced("ORLANK_CREDENTIAL_STORE", "secret-service");
  auto store = OpenDefaultCredentialStore();
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().Message().find("credential-manager"), std::string::npos);
}

// Checks the exact quoted text and that Windows parses it back to the original. A trailing
// backslash is doubled inside quotes, since a single one would escape the closing quote; the
// backslashes in a\\b precede no quote, so they stay as they are. An empty argument needs its pair
// of quotes or it would vanish, leaving one argument instead of two.
TEST(WinProcess, ArgumentsSurviveQuoting) {
  struct Case {
    std::wstring in, quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"with space", L"\"with space\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"a\\\\b", L"a\\\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.in), c.quoted);
    int n = 0;
    // CommandLineToArgvW parses the program name by simpler rules than the rest, so the argument
    // under test is put second.
    std::wstring line = L"prog " + QuoteArgument(c.in);
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::wstring(argv[1]), c.in);
    LocalFree(argv);
  }
}

TEST(OpenURLWin, OnlyWebAddressesWithAHostAreOpened) {
  // The last entry has an accepted scheme but an empty host, so a check of the scheme alone would
  // let it through.
  for (const char* bad :
       {"file:///C:/Windows/notepad.exe", "javascript:alert(1)", "C:/Windows/notepad.exe",
        "orlank-file-migration-agent://auth-response?code=x", "https:///nohost"}) {
    EXPECT_FALSE(OpenURL(bad)) << bad;
  }
  EXPECT_TRUE(CheckBrowserURL("https://example.com/login?x=1"));
}

// The peer is looked up relative to the folder of the running test program, not the current
// directory.
std::string peerPath() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return core::JoinPath(core::DirName(core::win::ToSlashPath(std::wstring_view(buf, n))),
                        PEER_BINARY);
}

class SingleInstanceWin : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateTemp serves only to find an unused name: the file is closed, then removed, and a
    // folder takes its place. Windows does not normally delete a file that is still open, hence
    // the order.
    auto t = core::CreateTemp("", "orlank-si-*");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Close());
    ASSERT_TRUE(core::RemoveFile(t->path));
    dir_ = t->path;
    ASSERT_TRUE(core::MkdirAll(dir_, 0700));
    env_ = std::make_unique<testutil::ScopedEnv>("AppData", dir_);
  }
  // AppData is restored before its folder is deleted, so the variable does not point to a missing
  // folder in between.
  void TearDown() override {
    env_.reset();
    (void)core::RemoveAll(dir_);
  }
  // Runs the peer and returns its exit code.
  unsigned long runPeer(const std::vector<std::string>& args) {
    // The lock id comes first, as the peer expects. The tests also need the peer to see this
    // process's AppData, because the instance name depends on it.
    std::vector<std::string> argv{peerPath(), kID};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = StartProcess(argv, {});
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    // 99 is not an exit code of the peer, so a failed start cannot pass for a hand-over (0) or an
    // acquired lock (3).
    if (!p) return 99;
    EXPECT_TRUE((*p)->Wait(std::chrono::seconds(60)));
    return (*p)->ExitCode();
  }
  static constexpr const char* kID = "cfae1b3c-test";
  std::string dir_;
  std::unique_ptr<testutil::ScopedEnv> env_;
};

TEST_F(SingleInstanceWin, ALaterLaunchHandsItsArgumentsToTheRunningOne) {
  auto r = AcquireOrHandOver(kID, {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->lock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondInstanceData> got;
  r->lock->Serve([&](SecondInstanceData d) {
    std::lock_guard lk(mu);
    got.push_back(std::move(d));
    cv.notify_all();
  });
  // The space in the link and the quotes in the second argument would split or change the
  // arguments if they were not quoted on the way to the peer.
  const std::string link = "orlank-file-migration-agent://auth-response?code=c1&state=s 1";
  EXPECT_EQ(runPeer({link, "second \"arg\""}), 0u);
  EXPECT_EQ(runPeer({}), 0u);
  std::unique_lock lk(mu);
  // A peer's exit does not prove that the callback has run, so the test waits for both deliveries.
  // The predicate also covers notifications sent before the wait began.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() == 2; }));
  // The order is fixed because runPeer waits for the first peer to end before the second starts.
  EXPECT_EQ(got[0].args, (std::vector<std::string>{link, "second \"arg\""}));
  EXPECT_FALSE(got[0].workingDirectory.empty());
  EXPECT_TRUE(got[1].args.empty());
}

TEST_F(SingleInstanceWin, TheLockIsScopedByAppDataAndFreedByItsHolder) {
  auto r = AcquireOrHandOver(kID, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->lock);
  const std::string name = SingleInstanceName(kID);
  {
    // Another app-data folder is another instance.
    auto other = core::JoinPath(dir_, "other");
    ASSERT_TRUE(core::MkdirAll(other, 0700));
    testutil::ScopedEnv env("AppData", other);
    EXPECT_NE(SingleInstanceName(kID), name);
    // Exit code 3 means the peer got a lock of its own while this process still held the first
    // one; a shared name would have given 0.
    EXPECT_EQ(runPeer({"x"}), 3u);
  }
  // Once released, the next launch holds the lock itself.
  r->lock.reset();
  // The inner block has ended and AppData is dir_ again, so this peer competes for the original
  // name.
  EXPECT_EQ(runPeer({"y"}), 3u);
}

}  // namespace
}  // namespace orlank::platform
