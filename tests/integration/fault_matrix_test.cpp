// The fault suite: whole migrations through the real binary against the
// stand-in, one row per way a file could get lost or altered, each row one
// table entry: the source files it adds, the faults it arms on the stand-in,
// the changes the test build of the binary makes to files while it packs
// them, and what must come out (PATCHes, events, the stand-in's accounting,
// the skipped register). After every run the stored parts are read back with
// Python's zipfile and compared byte for byte with the source as it then is.
// The matrix of all rows run is printed at the end.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "agent/pack_entry.h"
#include "devservice/accounting.h"
#include "devservice/crypto.h"
#include "extractors/local/manifest.h"
#include "core/utf8.h"
#include "integration/agent_binary.h"

// Rows name only what they need; every other member keeps its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orlank {
namespace {

using namespace integration;

constexpr int64_t MiB = 1 << 20;

// A change the test build of the binary makes while it reads a file (see
// pack_hook_agent.cpp); target is relative to the source folder ("" for the
// folder itself).
struct PackChange {
  std::string file;
  std::vector<int> reads;
  std::string action;
  int64_t size = 0;
  std::string target;
};

struct FaultRow {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // added to the base tree, relative to the source
  std::vector<devservice::Fault> faults;                   // armed before the run
  std::vector<PackChange> changes;                         // needs the test build of the binary
  std::vector<std::string> declared;                       // files the stand-in tallies as skipped (raw paths)
  // Expected:
  std::map<std::string, std::string> skipped;  // "<unit>/<path as shown>" -> reason, in the event and the register
  std::map<std::string, std::string> leftOut;  // client folders left out of the manifest -> reason (register, path ".")
  std::set<std::string> units = {"Acme", "Beta"};
  int failedParts = 0;        // package PUTs the stand-in did not store
  bool disconnected = false;  // the run ends with "agent:source_disconnected" instead of "complete"
  // Arm the faults once the manifest is accepted (the parts still to come),
  // not before the agent starts.
  bool midRun = false;
  // Run the test build with its waits shortened (upload retries, back-offs,
  // the poll, the stall check); the rules themselves stay the product's.
  bool shortWaits = false;
  // A line the agent's log must hold: the proof of a retry the stand-in
  // cannot see (a PUT the agent gave up before the storage read it).
  std::string logged;
  // A line the agent's log must not hold (a retry where none is due).
  std::string notLogged;
  // The fault may fail a step the rule does not retry (the part's presign,
  // when its check of the agent meets the fault): the failure is then shown
  // ("agent:error") and reported (PATCH "error" when the service can be
  // reached), each naming this text, and the service hands the folder out
  // again, which then arrives whole.
  std::string reportedError;
  // Once the manifest is accepted the service ends the session (every token
  // revoked, so the refresh is refused): the agent must count the user
  // signed out and keep its registration; the test signs in again and the
  // run must go on to the end with the same agent.
  bool sessionEnds = false;
  // The drive the row unplugs comes back once the agent has said it is gone;
  // the test does what the page's "Check Connection" does, and the run must
  // go on to the end.
  bool reconnects = false;
  // The agent's temporary folder is a 4 MiB file system (a tmpfs, so the row
  // needs root; it is skipped otherwise): the large part cannot be written.
  // Once its failure is reported and nothing of it is left there, the file
  // system grows and the run must go on to the end.
  bool tempFull = false;
};

// A small tmpfs for the agent's temporary files, unmounted when it goes.
class SmallTempFS {
 public:
  explicit SmallTempFS(std::string dir) : dir_(std::move(dir)) {
    (void)core::MkdirAll(dir_, 0700);
    mounted_ = std::system(("mount -t tmpfs -o size=4m tmpfs '" + dir_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~SmallTempFS() {
    if (mounted_) (void)std::system(("umount -l '" + dir_ + "'").c_str());
  }
  bool Mounted() const { return mounted_; }
  bool Grow() { return std::system(("mount -o remount,size=256m '" + dir_ + "'").c_str()) == 0; }
  // The files below it (the agent writes into a work folder of its own there).
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    (void)core::WalkDir(dir_, [&](const core::WalkEntry& e, const core::Error*) {
      if (e.type != core::FileType::Directory) out.push_back(e.path);
      return core::WalkAction::Continue;
    });
    return out;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

devservice::Fault fault(devservice::FaultKind kind, int count = 1, int status = 0, std::string scope = "any") {
  devservice::Fault f;
  f.kind = kind;
  f.count = count;
  f.status = status;
  f.scope = std::move(scope);
  return f;
}

devservice::Fault earlyOK(int64_t afterBytes) {
  devservice::Fault f;
  f.kind = devservice::FaultKind::PutEarlyOK;
  f.afterBytes = afterBytes;
  f.scope = "package";
  return f;
}

std::string unsafeFile(const char* why) { return std::string(agent::kPrefixUnsafeFile) + why; }

const std::vector<FaultRow>& rows() {
  static const std::vector<FaultRow> kRows = {
      {.name = "storage answers 200 before reading the body", .faults = {earlyOK(0)}, .failedParts = 1},
      {.name = "storage answers 200 after half of the body", .faults = {earlyOK(10 * MiB)}, .failedParts = 1},
      {.name = "names that collide or the cloud cannot store",
       .files = {{"Beta/back/slash.txt", "the real one"},
                 {"Beta/back\\slash.txt", "a backslash in a name"},
                 {"Beta/Report.pdf", "upper"},
                 {"Beta/report.pdf", "lower"},
                 {"Beta/notes.", "a trailing dot"}},
       .declared = {"Beta/back\\slash.txt", "Beta/report.pdf", "Beta/notes."},
       .skipped = {{"Beta/back\\slash.txt", unsafeFile("contains reserved characters")},
                   {"Beta/report.pdf", agent::kReasonSameName},
                   {"Beta/notes.", unsafeFile("ends with dot or space")}}},
      {.name = "file cut short once while packed",
       .changes = {{.file = "Acme/doc.bin", .reads = {1}, .action = "truncate", .size = 1000}}},
      {.name = "file growing at every read",
       .changes = {{.file = "Acme/doc.bin", .reads = {1, 2}, .action = "append"}},
       .declared = {"Acme/doc.bin"},
       .skipped = {{"Acme/doc.bin", agent::kReasonChanged}}},
      {.name = "file vanishes, its folder stays",
       .changes = {{.file = "Beta/a.bin", .reads = {1}, .action = "remove", .target = "Beta/b.txt"}},
       .skipped = {{"Beta/b.txt", "file not found"}}},
      {.name = "names that are not UTF-8",
       .files = {{"Beta/bad\xff.txt", "1"}, {"Beta/bad\xfe.txt", "2"}, {"Beta/bad\xfd.txt", "3"},
                 {"Gamma\xff/inside.txt", "a client folder the service could never name"}},
       .declared = {"Beta/bad\xff.txt", "Beta/bad\xfe.txt", "Beta/bad\xfd.txt"},
       .skipped = {{"Beta/bad\\xff.txt", agent::kReasonFileNotUTF8},
                   {"Beta/bad\\xfe.txt", agent::kReasonFileNotUTF8},
                   {"Beta/bad\\xfd.txt", agent::kReasonFileNotUTF8}},
       .leftOut = {{"Gamma\\xff", extractors::local::kReasonClientNotUTF8}}},
      // Failures of a part's PUT, each retried by the zip part's rule: a
      // 5xx after a wait, a 400 or 403 at once with a new URL, a dropped or
      // stalled connection after a wait. Every failed PUT is one the
      // storage did not keep; the part arrives on a later attempt.
      {.name = "a burst of 5xx on a part's PUT",
       .faults = {fault(devservice::FaultKind::PutStatus, 2, 503, "package")},
       .failedParts = 2,
       .shortWaits = true},
      {.name = "storage refuses a part's PUT with 400",
       .faults = {fault(devservice::FaultKind::PutStatus, 1, 400, "package")},
       .failedParts = 1,
       .shortWaits = true},
      {.name = "a part's URL has expired (403)",
       .faults = {fault(devservice::FaultKind::ExpiredURLs)},
       .midRun = true,
       .shortWaits = true},
      {.name = "the connection drops in the middle of a part",
       .faults = {[] {
         auto f = fault(devservice::FaultKind::PutDrop, 1, 0, "package");
         f.afterBytes = MiB;
         return f;
       }()},
       .failedParts = 1,
       .shortWaits = true},
      {.name = "storage stops reading longer than the stall limit",
       .faults = {[] {
         auto f = fault(devservice::FaultKind::Delay);
         f.scope = "put";
         f.delay = std::chrono::milliseconds(4000);
         return f;
       }()},
       .midRun = true,
       .shortWaits = true,
       .logged = "upload attempt failed, retrying"},
      {.name = "storage redirects a part's PUT (307)",
       .faults = {fault(devservice::FaultKind::PutRedirect, 1, 0, "package")},
       .failedParts = 1,
       .shortWaits = true,
       .reportedError = "307"},
      {.name = "a slow line that never stalls",
       .faults = {[] {
         // 20 pauses of 150 ms: three times the stall limit in all, each a
         // small part of it (room for a loaded machine).
         auto f = fault(devservice::FaultKind::PutDrip, 1, 0, "package");
         f.delay = std::chrono::milliseconds(150);
         return f;
       }()},
       .shortWaits = true,
       .notLogged = "upload attempt failed"},
      // The service's API: a lost sign-in is renewed with the refresh token,
      // answers of 503 and a service out of reach are waited out.
      {.name = "the API answers 401 in the middle of the run",
       .faults = {fault(devservice::FaultKind::API401)},
       .midRun = true,
       .shortWaits = true},
      {.name = "the service ends the session and refuses the refresh",
       .shortWaits = true,
       .reportedError = "sign-in could not be renewed",
       .sessionEnds = true},
      {.name = "the instruction endpoint answers 503 for a while",
       .faults = {fault(devservice::FaultKind::InstructionStatus, 5, 503)},
       .midRun = true,
       .shortWaits = true,
       .reportedError = "failed to verify agent"},
      {.name = "the service is out of reach for 3 s in the middle of the run",
       .faults = {[] {
         auto f = fault(devservice::FaultKind::Drop);
         f.duration = std::chrono::milliseconds(3000);
         return f;
       }()},
       .midRun = true,
       .shortWaits = true,
       .reportedError = "failed to verify agent"},
      {.name = "the service answers with a page that is not JSON",
       .faults = {fault(devservice::FaultKind::InstructionNotJSON)},
       .midRun = true,
       .shortWaits = true,
       .reportedError = "failed to verify agent"},
      {.name = "the service answers with 9 MiB",
       .faults = {fault(devservice::FaultKind::InstructionOversized)},
       .midRun = true,
       .shortWaits = true,
       .reportedError = "failed to verify agent"},
      {.name = "the temporary folder is full, then has room",
       .shortWaits = true,
       .reportedError = "no space left on device",
       .tempFull = true},
      {.name = "source drive unplugged while packed, and back",
       .changes = {{.file = "Acme/doc.bin", .reads = {1}, .action = "unplug", .target = ""}},
       .reconnects = true},
      {.name = "source drive unplugged while packed",
       .changes = {{.file = "Acme/doc.bin", .reads = {1}, .action = "unplug", .target = ""}},
       .disconnected = true},
  };
  return kRows;
}

// One line of the printed matrix.
struct MatrixLine {
  std::string row, fault, patches, events, accounting, stored, result;
};
std::vector<MatrixLine>& matrix() {
  static std::vector<MatrixLine> lines;
  return lines;
}

class PrintMatrix : public ::testing::Environment {
 public:
  void TearDown() override {
    if (matrix().empty()) return;
    std::vector<MatrixLine> all = matrix();
    all.insert(all.begin(), MatrixLine{"row", "armed", "PATCHes u/c/e", "events done/skip/err/disc",
                                       "accounting recv/skip/miss/bad", "stored = source", "result"});
    std::vector<size_t> w(7, 0);
    auto cells = [](const MatrixLine& l) {
      return std::vector<std::string>{l.row, l.fault, l.patches, l.events, l.accounting, l.stored, l.result};
    };
    auto width = [](const std::string& s) {
      size_t n = 0;
      for (unsigned char c : s) n += (c & 0xC0) != 0x80;
      return n;
    };
    for (const auto& l : all) {
      auto c = cells(l);
      for (size_t i = 0; i < c.size(); ++i) w[i] = std::max(w[i], width(c[i]));
    }
    std::string out = "\nFault matrix (" + std::to_string(matrix().size()) + " rows)\n";
    for (size_t n = 0; n < all.size(); ++n) {
      auto c = cells(all[n]);
      out += "|";
      for (size_t i = 0; i < c.size(); ++i) out += " " + c[i] + std::string(w[i] - width(c[i]), ' ') + " |";
      out += "\n";
      if (n == 0) {
        out += "|";
        for (size_t i = 0; i < c.size(); ++i) out += std::string(w[i] + 2, '-') + "|";
        out += "\n";
      }
    }
    std::cout << out << std::flush;
  }
};
const auto* const kPrintMatrix = ::testing::AddGlobalTestEnvironment(new PrintMatrix);

// Every regular, migrated file below root/unit: unit-relative path -> SHA-256.
std::map<std::string, std::string> sourceFiles(const std::string& root, const std::string& unit) {
  std::map<std::string, std::string> out;
  const std::string dir = root + "/" + unit;
  (void)core::WalkDir(dir, [&](const core::WalkEntry& e, const core::Error* err) {
    if (err != nullptr || e.path == dir) return core::WalkAction::Continue;
    if (devservice::NeverMigrated(e.name)) {
      return e.type == core::FileType::Directory ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    }
    if (e.type != core::FileType::Regular) return core::WalkAction::Continue;
    if (auto data = core::ReadFile(e.path)) out[e.path.substr(dir.size() + 1)] = devservice::SHA256Hex(*data);
    return core::WalkAction::Continue;
  });
  return out;
}

// Entry name -> SHA-256 of its content, as Python's zipfile reads the parts;
// "DUPLICATE" for a name written twice. Empty with an error text on failure.
std::map<std::string, std::string> readPartsWithPython(const std::vector<std::string>& parts, const std::string& dir,
                                                       std::string* problem) {
  const std::string script = dir + "/read_parts.py", out = dir + "/parts.json";
  std::ofstream(script) << "import hashlib, json, sys, zipfile\n"
                           "names = {}\n"
                           "for p in sys.argv[2:]:\n"
                           "    with zipfile.ZipFile(p) as z:\n"
                           "        for i in z.infolist():\n"
                           "            d = hashlib.sha256(z.read(i)).hexdigest()\n"
                           "            names[i.filename] = 'DUPLICATE' if i.filename in names else d\n"
                           "json.dump(names, open(sys.argv[1], 'w'))\n";
  std::string cmd = "python3 '" + script + "' '" + out + "'";
  for (const auto& p : parts) cmd += " '" + p + "'";
  std::map<std::string, std::string> names;
  if (std::system(cmd.c_str()) != 0) {
    *problem = "python3 zipfile could not read the parts";
    return names;
  }
  auto doc = core::ParseJSON(core::ReadFile(out).value_or("{}"));
  if (!doc || !doc->is_object()) {
    *problem = "python3 wrote no listing";
    return names;
  }
  for (const auto& [k, v] : doc->items()) names[k] = v.get<std::string>();
  return names;
}

// gtest names a failing row by this, not by its bytes.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FaultMatrix : public BinaryTest, public ::testing::WithParamInterface<FaultRow> {
 protected:
  devservice::Config Config() override {
    return PromptDemoWithSource(src());
  }
  std::string src() const { return dir_ + "/source"; }
};

TEST_P(FaultMatrix, NothingIsLostWithoutAWord) {
  const FaultRow& row = GetParam();
  MatrixLine line{row.name, "-", "", "", "", "", "FAILED"};
  struct Record {
    MatrixLine& l;
    ~Record() { matrix().push_back(l); }
  } record{line};

  // The base tree: a part above 16 MiB (larger than the socket buffers, so
  // an early answer really comes before the body is written) and files
  // large enough to be read in several blocks.
  const std::string s = src();
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Acme/photo.jpg", RandomBytes(20 * MiB, 1)));
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Acme/letter.txt", "Dear Acme,\n"));
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Acme/doc.bin", RandomBytes(400000, 2)));
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Beta/a.bin", RandomBytes(400000, 3)));
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Beta/b.txt", "b\n"));
  ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/Beta/Übersicht.txt", "Übersicht\n"));
  for (const auto& [rel, content] : row.files) ASSERT_NO_FATAL_FAILURE(WriteSourceFile(s + "/" + rel, content));

  std::unique_ptr<SmallTempFS> temp;
  if (row.tempFull) {
    temp = std::make_unique<SmallTempFS>(dir_ + "/tmp");
    if (!temp->Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    env_.push_back("TMPDIR=" + dir_ + "/tmp");
  }
  std::vector<std::string> armed;
  for (const auto& f : row.faults) armed.push_back(core::Marshal(f.ToJSON()));
  if (!row.midRun) {
    for (const auto& f : row.faults) srv_->InjectFault(f);
  }
  if (row.shortWaits) {
    env_.push_back("ORLANK_TEST_SHORT_WAITS=1");
    binary_ = ORLANK_AGENT_TEST_BINARY;
  }
  if (!row.declared.empty()) {
    ASSERT_TRUE(srv_->DeclareSkipped("tenant-demo", row.declared));
  }
  if (!row.changes.empty()) {
    core::Json spec = core::Json::array();
    for (const auto& c : row.changes) {
      spec.push_back(core::Json{{"file", c.file}, {"reads", c.reads}, {"action", c.action}, {"size", c.size},
                                {"target", c.target.empty() ? s : s + "/" + c.target}});
      armed.push_back(c.action + " " + c.file);
    }
    env_.push_back("ORLANK_TEST_PACK_CHANGES=" + core::Marshal(spec));
    binary_ = ORLANK_AGENT_TEST_BINARY;
  }
  line.fault = armed.empty() ? "-" : core::Join(armed, ", ");

  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  bridge->StartEvents();
  core::Json reg;
  ASSERT_NO_FATAL_FAILURE(reg = signInAndRegister(*bridge));
  ASSERT_EQ(reg["action"], "manifest");
  ASSERT_NO_FATAL_FAILURE(prepareAndStart(*bridge, s));
  if (row.midRun) {
    ASSERT_TRUE(Eventually([&] { return tenantState()["manifest_verdict"] == "ok"; }, 60s))
        << core::Marshal(tenantState());
    for (const auto& f : row.faults) srv_->InjectFault(f);
  }
  if (row.sessionEnds) {
    ASSERT_TRUE(Eventually([&] { return tenantState()["manifest_verdict"] == "ok"; }, 60s));
    srv_->RevokeTokens();
    line.fault = "session ended by the service";
    // Whichever request meets the ended session first, the page hears that
    // the sign-in is lost, and its check then finds the user signed out.
    ASSERT_TRUE(bridge->WaitForEvent("auth:signin_lost", 60s)) << "see " << dir_ << "/agent.log";
    ASSERT_EQ(bridge->Call("CheckLoginStatusNoCtx"), (core::Json{{"result", false}}))
        << "the agent still counts itself signed in; see " << dir_ << "/agent.log";
    EXPECT_EQ(bridge->EventCount("agent:session_invalidated"), 0u) << "a lost sign-in is not a lost registration";
    core::Json again;
    ASSERT_NO_FATAL_FAILURE(again = signInAndRegister(*bridge));
    EXPECT_EQ(again["agent_id"], reg["agent_id"]) << "the registration did not survive the new sign-in";
  }

  if (row.tempFull) {
    line.fault = "temporary folder of 4 MiB";
    auto reportedFull = [&] {
      const core::Json now = srv_->State();
      for (const auto& p : now["patches"]) {
        if (p["body"].value("status", "") == "error" &&
            p["body"].value("message", "").find(row.reportedError) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(Eventually(reportedFull, 60s)) << "no failure reported; see " << dir_ << "/agent.log";
    EXPECT_TRUE(Eventually([&] { return temp->Files().empty(); }, 30s))
        << "left in the temporary folder: " << core::Join(temp->Files(), ", ");
    ASSERT_TRUE(temp->Grow());
  }
  if (row.disconnected || row.reconnects) {
    ASSERT_TRUE(bridge->WaitForEvent("agent:source_disconnected", 240s)) << "see " << dir_ << "/agent.log";
  }
  if (row.reconnects) {
    ASSERT_EQ(::rename((s + ".unplugged").c_str(), s.c_str()), 0);
    ASSERT_EQ(bridge->CallOn("App", "CheckSourcePath", core::Json::array({s})), (core::Json{{"result", true}}));
    (void)bridge->Call("TriggerInstructionFetchNoCtx");
  }
  if (!row.disconnected) {
    ASSERT_TRUE(Eventually([&] { return tenantState()["phase"] == "complete"; }, 240s))
        << core::Marshal(tenantState()) << "\nsee " << dir_ << "/agent.log";
  }
  core::Json tenant = tenantState();
  core::Json state = srv_->State();
  EXPECT_EQ(tenant["manifest_verdict"], "ok");
  // Every armed fault fired: a counted one as often as armed, a drop at
  // least once.
  std::map<std::string, int> armedCount;
  for (const auto& f : row.faults) armedCount[f.ToJSON()["kind"].get<std::string>()] += f.count;
  std::vector<std::string> served;
  for (const auto& [kind, n] : armedCount) {
    const int got = state["faults_served"].value(kind, 0);
    EXPECT_GE(got, n) << kind << " fired fewer times than armed";
    served.push_back(fmt::format("{} x{}", kind, got));
  }
  if (!served.empty()) line.fault += " (served " + core::Join(served, ", ") + ")";
  if (!row.logged.empty() || !row.notLogged.empty()) {
    const std::string log = core::ReadFile(dir_ + "/agent.log").value_or("");
    if (!row.notLogged.empty()) {
      EXPECT_EQ(log.find(row.notLogged), std::string::npos) << "the agent's log holds \"" << row.notLogged << "\"";
    }
    if (!row.logged.empty()) {
      EXPECT_NE(log.find(row.logged), std::string::npos) << "the agent's log lacks \"" << row.logged << "\"";
    }
  }

  // PATCHes: every part reported "uploaded" is one the storage kept.
  std::map<std::string, std::string> verdictOf;  // upload key -> verdict of its last 2xx record
  int failedParts = 0;
  for (const auto& u : state["uploads"]) {
    if (u["type"] != "package") continue;
    if (u["verdict"] != "ok") ++failedParts;
    if (u["status"].get<int>() / 100 == 2) verdictOf[u["key"].get<std::string>()] = u["verdict"].get<std::string>();
  }
  int uploaded = 0, completed = 0, errors = 0;
  std::vector<std::string> stored;  // the parts reported uploaded
  for (const auto& p : state["patches"]) {
    const std::string st = p["body"].value("status", "");
    if (st == "error") ++errors;
    if (st == "completed") ++completed;
    if (st != "uploaded") continue;
    ++uploaded;
    std::string key = p["body"].value("upload_key", "");
    const std::string prefix = "storage/" + srv_->config().bucket + "/";
    if (auto at = key.find(prefix); at != std::string::npos) key = key.substr(at + prefix.size());
    if (!key.ends_with(".zip")) continue;  // the manifest
    EXPECT_EQ(verdictOf[key], "ok") << "reported uploaded but not stored: " << key;
    stored.push_back(srv_->StorageDir() + "/" + key);
  }
  line.patches = fmt::format("{}/{}/{}", uploaded, completed, errors);
  if (row.reportedError.empty()) {
    EXPECT_EQ(errors, 0);
  } else {
    // (A report sent while the service is out of reach cannot arrive; the
    // run then waits for the poll, with no error.)
    for (const auto& p : state["patches"]) {
      if (p["body"].value("status", "") != "error") continue;
      EXPECT_NE(p["body"].value("message", "").find(row.reportedError), std::string::npos) << core::Marshal(p);
    }
  }
  EXPECT_EQ(failedParts, row.failedParts);
  if (!row.disconnected) {
    EXPECT_EQ(completed, static_cast<int>(row.units.size()) + 1);  // the manifest too
  }

  // Events. The last ones follow the closing PATCH, so they may still be on
  // their way when the stand-in already shows the run complete.
  auto announcedCount = [&] {
    size_t n = 0;
    for (const auto& list : bridge->Events("agent:extract:skipped")) n += list.size();
    return n;
  };
  if (!row.disconnected) {
    (void)Eventually([&] {
      return bridge->Events("agent:extract:completed").size() >= row.units.size() &&
             announcedCount() >= row.skipped.size();
    }, 30s);
  }
  const auto done = bridge->Events("agent:extract:completed");
  const auto agentErrors = bridge->Events("agent:error");
  const auto disc = bridge->Events("agent:source_disconnected");
  std::map<std::string, std::string> announced;
  for (const auto& list : bridge->Events("agent:extract:skipped")) {
    for (const auto& item : list)
      announced[item["extractId"].get<std::string>() + "/" + item["path"].get<std::string>()] =
          item["reason"].get<std::string>();
  }
  line.events = fmt::format("{}/{}/{}/{}", done.size(), announced.size(), agentErrors.size(), disc.size());
  if (!row.reportedError.empty()) {
    // Which request meets the fault decides whether anything is shown: the
    // part's presign check shows it; the poll's own request only logs it
    // and asks again at the next poll. What is shown names the cause.
    for (const auto& e : agentErrors) {
      EXPECT_NE(core::Marshal(e).find(row.reportedError), std::string::npos) << core::Marshal(e);
    }
  } else if (!row.disconnected) {
    EXPECT_TRUE(agentErrors.empty()) << core::Marshal(core::Json(agentErrors));
  }
  EXPECT_EQ(!disc.empty(), row.disconnected || row.reconnects);
  if (!row.disconnected) {
    EXPECT_EQ(done.size(), row.units.size());
  }
  EXPECT_EQ(announced, row.skipped);

  // The register: every skip, and every client folder left out.
  std::map<std::string, std::string> registered, leftOut;
  auto regDoc = core::ParseJSON(core::ReadFile(dir_ + "/OrlankFileMigration/skipped.json").value_or("null"));
  if (regDoc && regDoc->is_array()) {
    for (const auto& item : *regDoc) {
      const auto id = item["extractId"].get<std::string>();
      const auto path = item["path"].get<std::string>();
      const auto reason = item["reason"].get<std::string>();
      if (path == ".") leftOut[id] = reason;
      else registered[id + "/" + path] = reason;
    }
  }
  EXPECT_EQ(registered, row.skipped);
  EXPECT_EQ(leftOut, row.leftOut);

  // The stand-in's accounting of every unit.
  int64_t received = 0, skippedN = 0, missing = 0, bad = 0;
  std::set<std::string> units;
  for (const auto& u : tenant["units"]) {
    units.insert(u["id"].get<std::string>());
    const core::Json& a = u["accounting"];
    if (!a.is_object()) continue;
    received += a["received"].get<int64_t>();
    skippedN += a["skipped"].get<int64_t>();
    missing += a["missing"].get<int64_t>();
    bad += a["duplicated"].get<int64_t>() + a["mismatched"].get<int64_t>() + a["unexpected"].get<int64_t>();
    if (!row.disconnected) {
      EXPECT_EQ(u["verdict"], "ok") << u["id"];
      EXPECT_EQ(a["clean"], true) << core::Marshal(a);
    }
  }
  line.accounting = fmt::format("{}/{}/{}/{}", received, skippedN, missing, bad);
  EXPECT_EQ(units, row.units);

  // The stored parts, read by another zip reader, against the source as it
  // is now: each migrated file once with its bytes, nothing else.
  std::string problem;
  if (row.disconnected) (void)::rename((s + ".unplugged").c_str(), s.c_str());
  for (const auto& p : stored) {
    EXPECT_EQ(std::system(("unzip -tqq '" + p + "' >/dev/null 2>&1").c_str()), 0) << p;
  }
  auto entries = stored.empty() ? std::map<std::string, std::string>{} : readPartsWithPython(stored, dir_, &problem);
  EXPECT_EQ(problem, "");
  std::map<std::string, std::string> want;
  for (const auto& unit : row.units) {
    for (const auto& [rel, digest] : sourceFiles(s, unit)) {
      const std::string shown = unit + "/" + core::EscapeInvalidUTF8(rel);
      if (row.skipped.contains(shown)) continue;
      want[unit + "/" + rel] = digest;
    }
  }
  if (row.disconnected) {
    // Nothing of the unplugged folder was reported stored; what was stored is intact.
    for (const auto& [name, digest] : entries) {
      EXPECT_EQ(want[name], digest) << name;
    }
    line.stored = fmt::format("{} entries intact", entries.size());
  } else {
    EXPECT_EQ(entries, want);
    line.stored = entries == want ? fmt::format("yes ({} files)", entries.size()) : "NO";
  }

  auto exit = quit(*agent, *bridge);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
  if (!HasFailure()) line.result = "ok";
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace orlank
