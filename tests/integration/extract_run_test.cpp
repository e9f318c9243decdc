// A whole migration through the real binary: manifest, one extract per
// client folder (or drawer) and "complete", with the stand-in accounting for
// every file of the source. The run is started through the bridge, as the
// page does after the user has confirmed the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "integration/agent_binary.h"

namespace orlank {
namespace {

using namespace integration;

constexpr int64_t kOverLimit = 2147483648LL + 4096;  // sparse, above the 2 GiB limit

void writeSparse(const std::string& path, int64_t size) {
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(path, ""));
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// The paths of every "agent:extract:skipped" item, as "<extract>/<path>".
std::set<std::string> skippedByAgent(Bridge& bridge) {
  std::set<std::string> out;
  for (const auto& list : bridge.Events("agent:extract:skipped")) {
    for (const auto& item : list) out.insert(item["extractId"].get<std::string>() + "/" + item["path"].get<std::string>());
  }
  return out;
}

// The same from the agent's skipped register.
std::set<std::string> skippedInRegister(const std::string& appData) {
  std::set<std::string> out;
  auto doc = core::ParseJSON(core::ReadFile(appData + "/OrlankFileMigration/skipped.json").value_or("null"));
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) out.insert(item["extractId"].get<std::string>() + "/" + item["path"].get<std::string>());
  return out;
}

class ExtractRunThroughTheBinary : public BinaryTest {
 protected:
  devservice::Config Config() override {
    auto c = PromptDemoWithSource(src());
    for (auto& t : c.tenants) {
      if (t.id == "tenant-demo") t.intermediaryDepth = 1;
    }
    return c;
  }
  std::string src() const { return dir_ + "/source"; }

  // Group folders at depth 1, client folders below them.
  void SetUp() override {
    BinaryTest::SetUp();
    const std::string s = src();
    for (const auto& [rel, text] : std::vector<std::pair<std::string, std::string>>{
             {"Nord/Acme Ltd/letter.txt", "Dear Acme,\n"},
             {"Nord/Acme Ltd/2024/Q1/report.txt", std::string(200000, 'r')},
             {"Nord/Müller & Söhne/Übersicht.txt", "Übersicht der Konten\n"},
             {"Nord/Müller & Söhne/Ärger/Straße ß.txt", "ß\n"},
             {"Süd/Café Ω/résumé.txt", "résumé\n"},
             {"Süd/Café Ω/notes.txt", std::string(5000, 'n')}}) {
      ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/" + rel, text));
    }
    // Pre-compressed files go into the parts stored, not deflated.
    ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Nord/Acme Ltd/photo.jpg", RandomBytes(300000, 1)));
    ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Nord/Müller & Söhne/Ärger/backup.zip", RandomBytes(70000, 2)));
    ASSERT_NO_FATAL_FAILURE(writeSparse(s + "/Süd/Café Ω/big/disk.iso", kOverLimit));
    ASSERT_TRUE(core::MkdirAll(s + "/Süd/Empty Client", 0755));
  }
};

TEST_F(ExtractRunThroughTheBinary, EveryFileOfEveryClientFolderArrivesOnceInValidParts) {
  // The agent's status updates carry no skip list: the test tells the
  // stand-in which file the agent leaves out.
  ASSERT_TRUE(srv_->DeclareSkipped("tenant-demo", {"Süd/Café Ω/big/disk.iso"}));
  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  bridge->StartEvents();
  core::Json reg;
  ASSERT_NO_FATAL_FAILURE(reg = signInAndRegister(*bridge));
  ASSERT_EQ(reg["action"], "manifest");
  ASSERT_EQ(reg["intermediary_depth"], 1);

  core::Json stats;
  ASSERT_NO_FATAL_FAILURE(stats = prepareAndStart(*bridge, src()));
  EXPECT_EQ(stats["folderCount"], 4);

  ASSERT_TRUE(Eventually([&] { return tenantState()["phase"] == "complete"; }, 240s))
      << tenantState().dump() << "\nsee " << dir_ << "/agent.log";
  core::Json tenant = tenantState();
  EXPECT_EQ(tenant["manifest_verdict"], "ok");
  std::set<std::string> units;
  for (const auto& u : tenant["units"]) {
    SCOPED_TRACE(u["id"].get<std::string>());
    units.insert(u["id"].get<std::string>());
    EXPECT_EQ(u["state"], "done");
    EXPECT_EQ(u["verdict"], "ok");
    const core::Json& a = u["accounting"];
    ASSERT_TRUE(a.is_object()) << u;
    EXPECT_EQ(a["clean"], true) << a;
    EXPECT_EQ(a["missing"], 0) << a;
    EXPECT_EQ(a["duplicated"], 0) << a;
    EXPECT_EQ(a["mismatched"], 0) << a;
    EXPECT_EQ(a["unexpected"], 0) << a;
    EXPECT_EQ(a["received"].get<int64_t>() + a["skipped"].get<int64_t>(), a["expected"].get<int64_t>()) << a;
  }
  EXPECT_EQ(units, (std::set<std::string>{"Nord/Acme Ltd", "Nord/Müller & Söhne", "Süd/Café Ω", "Süd/Empty Client"}));
  for (const auto& u : tenant["units"]) {
    if (u["id"] == "Süd/Café Ω") {
      EXPECT_EQ(u["accounting"]["skipped_paths"], core::Json::array({"big/disk.iso"})) << u;
    }
    if (u["id"] == "Nord/Acme Ltd") {
      EXPECT_EQ(u["accounting"]["received"], 3) << u;
    }
    if (u["id"] == "Süd/Empty Client") {
      EXPECT_EQ(u["accounting"]["expected"], 0) << u;
    }
  }
  // The agent reported the same skip to the window.
  EXPECT_TRUE(Eventually([&] { return !skippedByAgent(*bridge).empty(); }, 10s));
  EXPECT_EQ(skippedByAgent(*bridge), (std::set<std::string>{"Süd/Café Ω/big/disk.iso"}));
  EXPECT_EQ(skippedInRegister(dir_), (std::set<std::string>{"Süd/Café Ω/big/disk.iso"}));

  // Every stored part passes unzip's own test.
  int parts = 0;
  core::Json state = srv_->State();
  for (const auto& u : state["uploads"]) {
    if (u["type"] != "package") continue;
    ++parts;
    EXPECT_EQ(u["verdict"], "ok") << u;
    std::string path = srv_->StorageDir() + "/" + u["key"].get<std::string>();
    std::string cmd = "unzip -tqq '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << path;
  }
  EXPECT_GE(parts, 3);

  auto exit = quit(*agent, *bridge);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
}

class CabinetRunThroughTheBinary : public BinaryTest {
 protected:
  devservice::Config Config() override {
    auto c = devservice::Config::Demo();
    c.autoApprove = true;
    c.autoSignIn = true;
    c.processingTime = std::chrono::milliseconds(0);
    EXPECT_TRUE(core::MkdirAll(cab(), 0755));
    auto st = devservice::UseLocalSource(c, "filecabinetcs", cab(), {});
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }
  std::string cab() const { return dir_ + "/cabinet"; }

  void SetUp() override {
    BinaryTest::SetUp();
    const std::string c = cab();
    for (const auto& [rel, size, seed] : std::vector<std::tuple<std::string, size_t, unsigned>>{
             {"Drawer A/0001.cci", 1200, 1}, {"Drawer A/0001.CCD", 250000, 2}, {"Drawer A/2024/0002.ccd", 4000, 3},
             {"Drawer B/0001.cci", 800, 4}, {"Drawer B/sub/0001.cci", 900, 5}, {"Drawer B/0003.ccd", 64000, 6}}) {
      ASSERT_NO_FATAL_FAILURE(WriteSourceFile(c + "/" + rel, RandomBytes(size, seed)));
    }
    ASSERT_NO_FATAL_FAILURE(WriteSourceFile(c + "/Drawer A/readme.pdf", "not a document file"));
    ASSERT_NO_FATAL_FAILURE(WriteSourceFile(c + "/Drawer B/empty.ccd", ""));
    ASSERT_NO_FATAL_FAILURE(WriteSourceFile(c + "/Drawer C/index.txt", "a drawer without documents"));
    ASSERT_NO_FATAL_FAILURE(writeSparse(c + "/Drawer B/huge.ccd", kOverLimit));
  }
};

TEST_F(CabinetRunThroughTheBinary, EveryDocumentFileOfEveryDrawerArrivesOnce) {
  ASSERT_TRUE(srv_->DeclareSkipped("tenant-demo", {"Drawer B/huge.ccd"}));
  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  bridge->StartEvents();
  core::Json reg;
  ASSERT_NO_FATAL_FAILURE(reg = signInAndRegister(*bridge));
  ASSERT_EQ(reg["action"], "manifest");
  ASSERT_EQ(reg["source"], "filecabinetcs");
  ASSERT_EQ(reg["component_location"], cab());

  ASSERT_EQ(bridge->Call("StartOrchestratorNoCtx", core::Json::array({cab()})), (core::Json{{"result", nullptr}}));
  auto tenantState = [&] { return srv_->State()["tenants"][0]; };
  ASSERT_TRUE(Eventually([&] { return tenantState()["phase"] == "complete"; }, 240s))
      << tenantState().dump() << "\nsee " << dir_ << "/agent.log";
  core::Json tenant = tenantState();
  EXPECT_EQ(tenant["manifest_verdict"], "ok");
  std::set<std::string> drawers, ignored;
  int64_t received = 0;
  for (const auto& u : tenant["units"]) {
    SCOPED_TRACE(u["id"].get<std::string>());
    drawers.insert(u["id"].get<std::string>());
    EXPECT_EQ(u["state"], "done");
    EXPECT_EQ(u["verdict"], "ok");
    const core::Json& a = u["accounting"];
    ASSERT_TRUE(a.is_object()) << u;
    EXPECT_EQ(a["clean"], true) << a;
    EXPECT_EQ(a["missing"], 0) << a;
    EXPECT_EQ(a["duplicated"], 0) << a;
    received += a["received"].get<int64_t>();
    for (const auto& p : a["ignored_paths"]) ignored.insert(u["id"].get<std::string>() + "/" + p.get<std::string>());
    for (const auto& p : a["skipped_paths"]) ignored.insert(u["id"].get<std::string>() + "/" + p.get<std::string>());
  }
  EXPECT_EQ(drawers, (std::set<std::string>{"Drawer A", "Drawer B", "Drawer C"}));
  EXPECT_EQ(received, 6);
  // What the agent recorded as skipped is what the stand-in did not receive:
  // the files of another type, the empty file and the one over the limit.
  EXPECT_EQ(skippedInRegister(dir_), ignored);
  // Every skip is announced, a drawer without any accepted file's too. The
  // last drawer's comes after its closing PATCH, which may reach the service
  // before the event reaches this reader.
  EXPECT_TRUE(Eventually([&] { return skippedByAgent(*bridge) == ignored; }, 10s));
  EXPECT_EQ(skippedByAgent(*bridge), ignored);
  EXPECT_EQ(ignored, (std::set<std::string>{"Drawer A/readme.pdf", "Drawer B/empty.ccd", "Drawer B/huge.ccd",
                                            "Drawer C/index.txt"}));

  auto exit = quit(*agent, *bridge);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
}

}  // namespace
}  // namespace orlank
