// The "manifest" instruction end to end through the real binary: sign-in
// (deep link from a second launch), registration, the page's scan of a
// generated folder and its start of the work runner; the stand-in then holds
// the manifest and the two status updates, the window saw the four steps,
// and the tenant's log file tells the run's story.
#include <gtest/gtest.h>

#include <string>

#include "integration/agent_binary.h"

namespace orlank {
namespace {

using namespace integration;

class ManifestRunThroughTheBinary : public BinaryTest {
 protected:
  devservice::Config Config() override { return DemoWithSource(src()); }
  std::string src() const { return dir_ + "/source"; }
  void SetUp() override {
    BinaryTest::SetUp();
    for (const char* f : {"Acme/letter.txt", "Acme/2024/report.pdf", "Beta & Sons/notes.txt"}) {
      std::string p = src() + "/" + f;
      ASSERT_TRUE(core::MkdirAll(p.substr(0, p.rfind('/')), 0755));
      ASSERT_TRUE(core::WriteFile(p, std::string("content of ") + f, 0644));
    }
    ASSERT_TRUE(core::MkdirAll(src() + "/Empty Client", 0755));
  }
};

TEST_F(ManifestRunThroughTheBinary, ManifestInstructionUploadsAndReportsTheScannedFolder) {
  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  bridge->StartEvents();

  core::Json reg;
  ASSERT_NO_FATAL_FAILURE(reg = signInAndRegister(*bridge));
  ASSERT_EQ(reg["action"], "manifest");
  core::Json stats;
  ASSERT_NO_FATAL_FAILURE(stats = prepareAndStart(*bridge, src()));
  EXPECT_EQ(stats["folderCount"], 3);
  EXPECT_EQ(stats["fileCount"], 3);

  // The run ends on the service's "wait" after the manifest's "completed".
  auto until = std::chrono::steady_clock::now() + 60s;
  core::Json state;
  while (std::chrono::steady_clock::now() < until) {
    state = srv_->State();
    if (state["patches"].size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(state["patches"].size(), 2u) << state.dump();
  core::Json upload;
  for (const auto& u : state["uploads"]) {
    if (u["type"] == "manifest") upload = u;
  }
  ASSERT_FALSE(upload.is_null()) << state.dump();
  EXPECT_EQ(upload["verdict"], "ok") << upload;
  EXPECT_EQ(upload["content_type"], "application/json");
  EXPECT_EQ(state["patches"][0]["body"]["status"], "uploaded");
  std::string key = state["patches"][0]["body"]["upload_key"];
  EXPECT_TRUE(key.ends_with(upload["key"].get<std::string>())) << key << " " << upload;
  EXPECT_EQ(state["patches"][1]["body"]["status"], "completed");

  // What the storage holds: the compact document on one line with a final
  // line feed, the same record the indented copy holds.
  auto stored = core::ReadFile(srv_->StorageDir() + "/" + upload["key"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->empty());
  EXPECT_EQ(stored->find('\n'), stored->size() - 1);
  auto doc = core::ParseJSON(*stored);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*stored, core::Marshal(*doc) + "\n");
  EXPECT_NE(stored->find("\"Beta \\u0026 Sons\""), std::string::npos) << *stored;
  EXPECT_EQ((*doc)["tenantId"], "tenant-demo");
  EXPECT_EQ((*doc)["clients"].size(), 3u);

  std::vector<std::string> steps;
  auto progressUntil = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < progressUntil && bridge->Events("agent:progress").size() < 4) {
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& p : bridge->Events("agent:progress")) {
    steps.push_back(std::to_string(p["step"].get<int>()) + "/4 " + p["stage"].get<std::string>());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"1/4 prepare", "2/4 presign", "3/4 upload", "4/4 finalize"}));

  // The tenant's log file: the run's start, and its end on "wait".
  std::string logFile = dir_ + "/logs/tenant-demo/orlank.log";
  std::string log;
  auto logUntil = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < logUntil) {
    log = core::ReadFile(logFile).value_or("");
    if (log.find("msg=\"log upload completed\"") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(log.find("orchestrator starting"), std::string::npos) << log;
  EXPECT_NE(log.find("trigger=instr_wait to=waiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("X-Amz-Signature"), std::string::npos);

  auto exit = quit(*agent, *bridge);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
}

}  // namespace
}  // namespace orlank
