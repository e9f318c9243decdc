// The App's side of a whole life through the real binary: the update check
// shortly after start, the stored source folder releasing an instruction
// that waited for one, the log uploads of a run and of quitting, and the
// agent's unregistration at the end.
#include <gtest/gtest.h>

#include <string>

#include "integration/agent_binary.h"

namespace orlank {
namespace {

using namespace integration;

class LifecycleThroughTheBinary : public BinaryTest {
 protected:
  devservice::Config Config() override { return DemoWithSource(src()); }
  std::string src() const { return dir_ + "/source"; }
  void SetUp() override {
    BinaryTest::SetUp();
    for (const char* f : {"Acme/letter.txt", "Beta/notes.txt"}) {
      std::string p = src() + "/" + f;
      ASSERT_TRUE(core::MkdirAll(p.substr(0, p.rfind('/')), 0755));
      ASSERT_TRUE(core::WriteFile(p, std::string("content of ") + f, 0644));
    }
  }

  std::vector<core::Json> logUploads() {
    std::vector<core::Json> out;
    core::Json state = srv_->State();
    for (const auto& u : state["uploads"]) {
      if (u["type"] == "log") out.push_back(u);
    }
    return out;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
};

TEST_F(LifecycleThroughTheBinary, UpdateIsAnnouncedShortlyAfterStartWithTheDefaultInstaller) {
  srv_->SetUpdates(core::Json::array({core::Json{{"version", "1.5.4"}, {"level", "minor"}},
                                      core::Json{{"version", "v9.0.0"}, {"level", "critical"},
                                                 {"releaseNotes", "newer"}}}));
  std::string base = srv_->BaseURL() + "/file-migration";
  env_.push_back("ORLANK_UPDATE_BASE_URL=" + base);
  auto started = std::chrono::steady_clock::now();
  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  bridge->StartEvents();
  ASSERT_TRUE(bridge->WaitForEvent("update:available", 30s)) << "see " << dir_ << "/agent.log";
  auto after = std::chrono::steady_clock::now() - started;
  EXPECT_GE(after, 4s);
  auto ev = bridge->Events("update:available");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["version"], "v9.0.0");
  EXPECT_EQ(ev[0]["level"], "critical");
  // A Linux agent is offered the Debian package, never the Windows installer.
  EXPECT_EQ(ev[0]["downloadUrl"], base + "/linux/orlank-file-migration-agent_amd64.deb");
  EXPECT_EQ(bridge->CallOn("App", "GetUpdateDownloadURL"),
            (core::Json{{"result", base + "/linux/orlank-file-migration-agent_amd64.deb"}}));
  core::Json manual = bridge->CallOn("App", "CheckForUpdates");
  EXPECT_EQ(manual["result"]["version"], "v9.0.0") << manual.dump();

  auto exit = quit(*agent, *bridge);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
}

TEST_F(LifecycleThroughTheBinary, StoredFolderReleasesTheParkedInstructionAndQuittingUploadsAndUnregisters) {
  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  bridge->StartEvents();

  core::Json reg;
  ASSERT_NO_FATAL_FAILURE(reg = signInAndRegister(*bridge));
  ASSERT_EQ(reg["action"], "manifest");
  std::string agentID = reg["agent_id"];
  core::Json stats = bridge->Call("PrepareManifestNoCtx", core::Json::array({src()}));
  ASSERT_TRUE(stats.contains("result")) << stats.dump();

  // No folder stored yet: the supervisor parks the instruction.
  ASSERT_TRUE(bridge->WaitForEvent("agent:blocked", 40s)) << "see " << dir_ << "/agent.log";
  EXPECT_EQ(core::ReadFile(dir_ + "/agent.log").value_or("").find("manifest auto-start skipped"), std::string::npos);

  ASSERT_EQ(bridge->CallOn("App", "SetStoredSourcePath", core::Json::array({src()})),
            (core::Json{{"result", nullptr}}));
  auto cfg = core::ParseJSON(core::ReadFile(dir_ + "/OrlankFileMigration/config.json").value_or(""));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["source_path"], src());

  // Released: the supervisor acts on the parked instruction at once; for a
  // folder source that means leaving the start to the page, which then
  // starts the run as it does after the user's confirmation.
  ASSERT_TRUE(eventually(
      [&] {
        return core::ReadFile(dir_ + "/agent.log").value_or("").find("manifest auto-start skipped") !=
               std::string::npos;
      },
      10s))
      << "see " << dir_ << "/agent.log";
  ASSERT_EQ(bridge->Call("StartOrchestratorNoCtx", core::Json::array({src()})), (core::Json{{"result", nullptr}}));
  // The run uploads the manifest and ends with its log upload.
  ASSERT_TRUE(eventually(
      [&] {
        core::Json state = srv_->State();
        for (const auto& u : state["uploads"]) {
          if (u["type"] == "manifest" && u["verdict"] == "ok") return true;
        }
        return false;
      },
      60s))
      << srv_->State().dump();
  ASSERT_TRUE(eventually([&] { return !logUploads().empty(); }, 30s)) << srv_->State().dump();
  // Let the end of the run settle (its final upload), then quit.
  std::this_thread::sleep_for(500ms);
  size_t before = logUploads().size();
  for (const auto& u : logUploads()) {
    EXPECT_EQ(u["verdict"], "ok") << u;
    EXPECT_EQ(u["agent_id"], agentID);
  }

  auto exit = quit(*agent, *bridge);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
  EXPECT_EQ(logUploads().size(), before + 1) << srv_->State().dump();
  core::Json state = srv_->State();
  bool deleted = false;
  for (const auto& a : state["agents"]) {
    if (a["agent_id"] == agentID) deleted = a["deleted"].get<bool>();
  }
  EXPECT_TRUE(deleted) << state.dump();
  // Nothing secret in what reached the storage.
  for (const auto& u : logUploads()) {
    std::string text = core::ReadFile(srv_->StorageDir() + "/" + u["key"].get<std::string>()).value_or("");
    EXPECT_EQ(text.find("X-Amz-Signature"), std::string::npos);
    EXPECT_EQ(text.find(std::string(devservice::kDemoClientSecret)), std::string::npos);
  }
}

}  // namespace
}  // namespace orlank
