// The agent's work folder: one per app-data folder, emptied at start of what a
// killed run left, never another agent's, never a folder someone else could
// have planted in the shared temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/path.h"
#include "platform/work_dir.h"

namespace orlank::platform {
namespace {

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-workdir-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* t = std::getenv("TMPDIR");
    oldTmp_ = t != nullptr ? std::optional<std::string>(t) : std::nullopt;
    const char* a = std::getenv("AppData");
    oldAppData_ = a != nullptr ? std::optional<std::string>(a) : std::nullopt;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, old] : {std::pair{"TMPDIR", oldTmp_}, std::pair{"AppData", oldAppData_}}) {
      if (old) ::setenv(name, old->c_str(), 1);
      else ::unsetenv(name);
    }
    (void)core::RemoveAll(root_);
  }
  // The work folder of an agent whose settings live in <root>/<appData>.
  std::string workDirOf(const std::string& appData) {
    const std::string dir = core::JoinPath(root_, appData);
    EXPECT_TRUE(core::MkdirAll(dir, 0700));
    ::setenv("AppData", dir.c_str(), 1);
    return AgentWorkDir();
  }
  void put(const std::string& path) { ASSERT_TRUE(core::WriteFile(path, "part", 0600)); }

  std::string root_;
  std::optional<std::string> oldTmp_, oldAppData_;
};

TEST_F(WorkDirTest, StartRemovesOurLeftoversAndNotAnotherAgentsFiles) {
  const std::string ours = workDirOf("agent-a");
  const std::string theirs = workDirOf("agent-b");
  ASSERT_NE(ours, theirs);
  EXPECT_EQ(core::DirName(ours), root_);
  EXPECT_EQ(core::BaseName(ours).rfind("orlank-work-", 0), 0u) << ours;
  ::setenv("AppData", core::JoinPath(root_, "agent-a").c_str(), 1);
  EXPECT_EQ(AgentWorkDir(), ours) << "the name follows the app-data folder, not the call";

  // Neither exists yet: the first start creates ours, private.
  ASSERT_TRUE(ClearWorkDir(ours));
  struct stat st {};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(ClearWorkDir(theirs));

  // A killed run's part and manifest, and a folder of its, in ours; the
  // other agent's part, still being uploaded, in its own.
  put(ours + "/orlank-extract-part-123.zip");
  put(ours + "/orlank-manifest-9.json");
  ASSERT_TRUE(core::MkdirAll(ours + "/nested", 0700));
  put(ours + "/nested/x");
  put(theirs + "/orlank-extract-part-456.zip");

  ASSERT_TRUE(ClearWorkDir(ours));
  EXPECT_TRUE(core::ReadDir(ours).value_or(std::vector<core::DirEntry>{{"?"}}).empty());
  EXPECT_TRUE(core::Exists(theirs + "/orlank-extract-part-456.zip"));
}

TEST_F(WorkDirTest, RefusesAFolderItCannotCallItsOwn) {
  const std::string victim = root_ + "/victim";
  ASSERT_TRUE(core::MkdirAll(victim, 0700));
  put(victim + "/keep");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a link to another folder", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
       "not a folder"},
      {"a file", [&](const std::string& p) { put(p); }, "not a folder"},
      {"a folder others may write to",
       [&](const std::string& p) {
         ASSERT_TRUE(core::MkdirAll(p, 0700));
         ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
         put(p + "/keep");
       },
       "mode 0777, others may write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = root_ + "/planted-" + std::to_string(&c - cases.data());
    ASSERT_NO_FATAL_FAILURE(c.plant(p));
    // Refused for writing as for clearing: the parts never go there.
    for (auto* check : {&PrepareWorkDir, &ClearWorkDir}) {
      auto st = (*check)(p);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "workdir " + p + ": " + c.text);
    }
    EXPECT_TRUE(core::Exists(victim + "/keep"));
  }
  EXPECT_TRUE(core::Exists(root_ + "/planted-2/keep"));
}

}  // namespace
}  // namespace orlank::platform
