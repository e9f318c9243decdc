// Names the migration leaves out (hidden names, "desktop.ini", ".svdata"),
// through the binary: the stand-in decides which files must arrive by its own
// statement of the rule, so a fault in the agent's filter shows in its
// accounting. This program carries the fault of faulty_filter.cpp in place of
// the agent's filter, as does the agent build of the second run: a stand-in
// that took the agent's filter would share the fault and find both runs
// wrong, or the second clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devservice/accounting.h"
#include "fsfilter/filter.h"
#include "integration/agent_binary.h"

namespace orlank {
namespace {

using namespace integration;

class ExcludedNamesThroughTheBinary : public BinaryTest {
 protected:
  devservice::Config Config() override {
    return PromptDemoWithSource(dir_ + "/source");
  }

  void SetUp() override {
    BinaryTest::SetUp();
    for (const auto& [rel, text] : std::vector<std::pair<std::string, std::string>>{
             {"Acme/letter.txt", "Dear Acme,\n"},
             {"Acme/Desktop.INI", "[.ShellClassInfo]\n"},
             {"Acme/.DS_Store", "finder"},
             {"Acme/old.svdata", "sv"},
             {"Acme/.git/config", "[core]\n"},
             {"Beta/plan.txt", "plan\n"},
             {"Beta/notes.svdata.txt", "an ordinary document\n"},
             {"Beta/Backup.SVDATA/inner.txt", "below an excluded folder\n"},
             {".hidden client/x.txt", "never a client\n"}}) {
      ASSERT_NO_FATAL_FAILURE(WriteSourceFile(dir_ + "/source/" + rel, text));
    }
  }

  // Migrates the source with binary_ to the end; the tenant's state then,
  // its units keyed by id (null after a failed assertion).
  core::Json migrate() {
    std::unique_ptr<Bridge> bridge;
    auto agent = launch(&bridge);
    if (!bridge) return {};
    bridge->StartEvents();
    core::Json reg = signInAndRegister(*bridge);
    if (HasFatalFailure()) return {};
    EXPECT_EQ(reg["action"], "manifest");
    const std::string src = dir_ + "/source";
    EXPECT_NO_FATAL_FAILURE(prepareAndStart(*bridge, src));
    auto tenant = [&] { return srv_->State()["tenants"][0]; };
    bool complete = Eventually([&] { return tenant()["phase"] == "complete"; }, 240s);
    EXPECT_TRUE(complete) << tenant().dump() << "\nsee " << dir_ << "/agent.log";
    core::Json t = tenant();
    EXPECT_EQ(t["manifest_verdict"], "ok");
    core::Json units = core::Json::object();
    for (const auto& u : t["units"]) units[u["id"].get<std::string>()] = u;
    auto exit = quit(*agent, *bridge);
    EXPECT_EQ(exit, std::optional<int>(0));
    return complete ? units : core::Json();
  }
};

TEST_F(ExcludedNamesThroughTheBinary, TheProductLeavesOutExactlyWhatTheStandInExpects) {
  core::Json units = migrate();
  ASSERT_EQ(units.size(), 2u) << units.dump();
  for (const auto& [id, received] : std::vector<std::pair<std::string, int>>{{"Acme", 1}, {"Beta", 2}}) {
    SCOPED_TRACE(id);
    const core::Json& u = units[id];
    EXPECT_EQ(u["verdict"], "ok") << u;
    EXPECT_EQ(u["accounting"]["clean"], true) << u;
    EXPECT_EQ(u["accounting"]["expected"], received) << u;
    EXPECT_EQ(u["accounting"]["received"], received) << u;
  }
}

// Both directions of a filter fault: files the rule leaves out arrive
// (unexpected), a file it keeps does not (missing).
TEST_F(ExcludedNamesThroughTheBinary, AFaultInTheAgentsFilterIsCaughtByTheAccounting) {
  // The planted fault is live here, and the stand-in's rule is not it.
  for (const auto& [name, excluded] :
       std::vector<std::pair<std::string, bool>>{{"Desktop.INI", true}, {"notes.svdata.txt", false}, {"Backup.SVDATA", true}}) {
    ASSERT_EQ(fsfilter::ShouldExclude(name), !excluded) << name << ": the fault is not planted";
    EXPECT_EQ(devservice::NeverMigrated(name), excluded) << name;
  }
  binary_ = ORLANK_AGENT_FAULTY_FILTER_BINARY;
  core::Json units = migrate();
  ASSERT_EQ(units.size(), 2u) << units.dump();

  const core::Json& acme = units["Acme"]["accounting"];
  EXPECT_EQ(acme["clean"], false) << acme;
  EXPECT_EQ(acme["unexpected_paths"], core::Json::array({"Acme/Desktop.INI"})) << acme;
  EXPECT_EQ(acme["missing"], 0) << acme;
  EXPECT_EQ(units["Acme"]["verdict"], "failed: files: 1 unexpected (\"Acme/Desktop.INI\")");

  const core::Json& beta = units["Beta"]["accounting"];
  EXPECT_EQ(beta["clean"], false) << beta;
  EXPECT_EQ(beta["missing_paths"], core::Json::array({"notes.svdata.txt"})) << beta;
  EXPECT_EQ(beta["unexpected_paths"], core::Json::array({"Beta/Backup.SVDATA/inner.txt"})) << beta;
  EXPECT_EQ(units["Beta"]["verdict"],
            "failed: files: 1 missing (\"notes.svdata.txt\"), 1 unexpected (\"Beta/Backup.SVDATA/inner.txt\")");
}

}  // namespace
}  // namespace orlank
