// The kill suite: one migration through the test build of the binary, killed
// with SIGKILL again and again at named points (ORLANK_TEST_KILL_AT, see
// pack_hook_agent.cpp) and started again each time, the stand-in handing the
// unfinished folder out again. After every kill the records the agent keeps
// ("config.json", "skipped.json", the credentials file) must parse, the
// sign-in and the agent's registration must still be there, and no part file
// of the killed run may outlive the next start. At the end the migration must
// be whole: every folder's final attempt received every file once, intact.
// A table of the kills is printed at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/path.h"
#include "integration/agent_binary.h"

namespace orlank {
namespace {

using namespace integration;

// Each phase with the kills it gets; n (the how-many-th time the phase is
// reached) varies from kill to kill where a start reaches the phase more than
// once, so kills land at different points. The
// record files' phases are split between the moment before the rename and
// the one after it.
struct KillPlan {
  std::string row;    // the table's phase
  std::string phase;  // ORLANK_TEST_KILL_AT's phase
  std::vector<int> ns;
};

const std::vector<KillPlan>& plan() {
  static const std::vector<KillPlan> kPlan = {
      {"packing", "packing", {1, 3, 2, 5, 1, 4, 2, 6, 3, 1}},
      {"mid-PUT", "put", {1, 2, 1, 3, 2, 1, 4, 2, 1, 3}},
      {"PUT then PATCH", "put-patch", {1, 2, 1, 3, 1, 2, 4, 1, 2, 3}},
      // A start writes the settings once, and the register once per folder
      // with a skipped file: n is 1, the point varies around the rename.
      {"settings write", "config", {1, 1, 1, 1, 1}},
      {"settings write", "config-renamed", {1, 1, 1, 1, 1}},
      {"register write", "register", {1, 1, 1, 1, 1}},
      {"register write", "register-renamed", {1, 1, 1, 1, 1}},
  };
  return kPlan;
}

struct Line {
  int kills = 0, torn = 0, lost = 0;
};

class KillTest : public BinaryTest {
 protected:
  devservice::Config Config() override {
    return PromptDemoWithSource(src());
  }
  std::string src() const { return dir_ + "/source"; }
  std::string appDir() const { return dir_ + "/OrlankFileMigration"; }
  std::string tmp() const { return dir_ + "/tmp"; }

  // A record file that must be whole whenever it exists: JSON, not empty.
  bool whole(const std::string& name, core::Json* out = nullptr) {
    auto data = core::ReadFile(core::JoinPath(appDir(), name));
    if (!data) return name == "skipped.json";  // written first when a file is skipped
    auto j = core::ParseJSON(*data);
    if (data->empty() || !j) {
      ADD_FAILURE() << name << " is torn or empty: " << data->size() << " bytes";
      return false;
    }
    if (out != nullptr) *out = *j;
    return true;
  }

  // Part and manifest files anywhere below the test's temporary folder.
  std::vector<std::string> partFiles() {
    std::vector<std::string> out;
    (void)core::WalkDir(tmp(), [&](const core::WalkEntry& e, const core::Error*) {
      if (e.type == core::FileType::Regular &&
          (e.name.starts_with("orlank-extract-part-") || e.name.starts_with("orlank-manifest-"))) {
        out.push_back(e.path);
      }
      return core::WalkAction::Continue;
    });
    return out;
  }
};

TEST_F(KillTest, KilledAtEveryPhaseTheMigrationStillEndsWhole) {
  const auto began = std::chrono::steady_clock::now();
  // Three client folders of incompressible files, a few parts each at the
  // smallest part size, and one file in Beta the cloud cannot store, so the
  // skipped register is written while the folders are migrated.
  const std::string s = src();
  unsigned seed = 1;
  for (const char* unit : {"Acme", "Beta", "Gamma"}) {
    for (int i = 0; i < 6; ++i) {
      ASSERT_NO_FATAL_FAILURE(WriteSourceFile(fmt::format("{}/{}/file{}.bin", s, unit, i), RandomBytes(40000, seed++)));
    }
  }
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Beta/notes.", "a trailing dot"));
  ASSERT_TRUE(srv_->DeclareSkipped("tenant-demo", {"Beta/notes."}));
  ASSERT_TRUE(core::MkdirAll(tmp(), 0700));

  // Another agent's work folder (another app-data folder) with a part it is
  // still uploading: no start of ours may touch it.
  const std::string other = tmp() + "/orlank-work-0123456789abcdef/orlank-extract-part-1.zip";
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(other, "another agent's part"));

  for (auto& e : env_) {
    if (e == "ORLANK_CREDENTIAL_STORE=memory") e = "ORLANK_CREDENTIAL_STORE=file";  // the sign-in must survive
  }
  env_.push_back("ORLANK_TEST_SHORT_WAITS=1");
  env_.push_back("ORLANK_TEST_PART_BYTES=" + std::to_string(64 << 10));
  env_.push_back("TMPDIR=" + tmp());
  binary_ = ORLANK_AGENT_TEST_BINARY;
  const std::vector<std::string> baseEnv = env_;

  // Signed in, registered and started once; killed as it packs the first
  // folder's first part (not counted: the kills below are the suite's).
  std::string agentID;
  {
    env_.push_back("ORLANK_TEST_KILL_AT=packing:1");
    std::unique_ptr<Bridge> bridge;
    auto agent = launch(&bridge);
    ASSERT_TRUE(bridge);
    bridge->StartEvents();
    core::Json reg;
    ASSERT_NO_FATAL_FAILURE(reg = signInAndRegister(*bridge));
    agentID = reg["agent_id"].get<std::string>();
    ASSERT_NO_FATAL_FAILURE(prepareAndStart(*bridge, s));
    ASSERT_EQ(agent->Wait(60s), std::optional<int>(128 + SIGKILL)) << "see " << dir_ << "/agent.log";
    bridge->StopEvents();
    ASSERT_EQ(tenantState()["manifest_verdict"], "ok") << core::Marshal(tenantState());
  }

  std::map<std::string, Line> table;
  std::vector<std::string> order;
  int total = 0, missed = 0;
  for (const auto& p : plan()) {
    if (!table.contains(p.row)) order.push_back(p.row);
    for (int n : p.ns) {
      SCOPED_TRACE(fmt::format("{}:{}", p.phase, n));
      ASSERT_NE(tenantState()["phase"], "complete") << "the migration ended before every kill was made";
      env_ = baseEnv;
      env_.push_back(fmt::format("ORLANK_TEST_KILL_AT={}:{}", p.phase, n));
      // Not launch(): the kill may come before the agent is up.
      AgentProcess agent({"--headless", "--ui-info-file=" + dir_ + "/ui-info.json"}, env_, dir_ + "/agent.log",
                         binary_);
      ASSERT_TRUE(agent.started());
      auto exit = agent.Wait(30s);
      Line& line = table[p.row];
      if (!exit || *exit != 128 + SIGKILL) {
        // The phase was not reached n times within 30 s: no kill.
        ++missed;
        ADD_FAILURE() << "no kill (exit " << (exit ? std::to_string(*exit) : "none") << "); see " << dir_
                      << "/agent.log";
        continue;
      }
      ++line.kills;
      ++total;
      core::Json config;
      bool ok = whole("config.json", &config) && whole("skipped.json") && whole("credentials.json");
      if (!ok) ++line.torn;
      // The sign-in and the registration survive.
      const bool signedIn = core::ReadFile(appDir() + "/credentials.json").value_or("").find("refresh_token") !=
                            std::string::npos;
      const bool registered = config.is_object() && config.value("agent_id", "") == agentID;
      if (!signedIn || !registered) ++line.lost;
      EXPECT_TRUE(signedIn) << "the refresh token is gone";
      EXPECT_TRUE(registered) << "config.json: " << core::Marshal(config);
    }
  }

  // A last start without a kill finishes the migration, and no file of a
  // killed run is left.
  env_ = baseEnv;
  (void)core::RemoveFile(dir_ + "/ui-info.json");
  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(Eventually([&] { return tenantState()["phase"] == "complete"; }, 120s))
      << core::Marshal(tenantState()) << "\nsee " << dir_ << "/agent.log";
  EXPECT_TRUE(partFiles() == std::vector<std::string>{other}) << core::Join(partFiles(), ", ");
  EXPECT_EQ(core::ReadFile(other).value_or(""), "another agent's part");
  // Nor the temporary copy of a record whose write was killed before its rename.
  for (const auto& e : core::ReadDir(appDir()).value_or(std::vector<core::DirEntry>{})) {
    EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name << " was left in " << appDir();
  }
  ASSERT_TRUE(quit(*agent, *bridge).has_value());

  int attempts = 0;
  const core::Json tenant = tenantState();
  EXPECT_EQ(tenant["units"].size(), 3u) << core::Marshal(tenant);
  for (const auto& u : tenant["units"]) {
    const core::Json& a = u["accounting"];
    attempts += u.value("attempts", 0);
    EXPECT_EQ(u["verdict"], "ok") << u["id"];
    EXPECT_EQ(a["clean"], true) << core::Marshal(a);
    EXPECT_EQ(a["received"].get<int64_t>() + a["skipped"].get<int64_t>(), a["expected"].get<int64_t>())
        << core::Marshal(a);
  }
  core::Json reg;
  ASSERT_TRUE(whole("skipped.json", &reg));
  ASSERT_TRUE(reg.is_array());
  EXPECT_EQ(reg.size(), 1u) << core::Marshal(reg);

  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << fmt::format("\n{:<16} {:>5} {:>10} {:>10}\n", "phase", "kills", "torn files", "lost files");
  for (const auto& row : order) {
    const Line& l = table[row];
    std::cout << fmt::format("{:<16} {:>5} {:>10} {:>10}\n", row, l.kills, l.torn, l.lost);
  }
  std::cout << fmt::format("{:<16} {:>5}   ({} folder attempts, {} planned kills not reached, {:.0f} s)\n\n", "all",
                           total, attempts, missed, secs);
  for (const auto& row : order) EXPECT_GE(table[row].kills, 8) << row;
  EXPECT_GE(total, 50);
}

}  // namespace
}  // namespace orlank
