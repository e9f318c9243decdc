// The document-cabinet pipelines against real cabinet folders on disk, a
// scripted service and a scripted presigned storage: the order of progress,
// PATCHes and events of a drawer, skipped files, the retry and renewal rules
// of a file upload, the closing PATCH, cancellation, refused drawer IDs, the
// cabinet's manifest upload, and the orchestrator's choice of these pipelines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/cabinet_extract.h"
#include "agent/cabinet_manifest.h"
#include "agent/fakes.h"
#include "agent/orchestrator.h"
#include "core/fs.h"
#include "extractors/cabinet/manifest.h"
#include "http/status.h"
#include "shellutil/events.h"
#include "skipped/store.h"

namespace orlank::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::instr;

// The service, also noting how many events had been seen when each PATCH
// arrived, so that PATCHes and events can be read as one sequence.
class TimelineService : public testing::FakeService {
 public:
  explicit TimelineService(testing::Capture* cap) : cap_(cap) {}
  // Notes the number of events seen, then runs the hook, then lets the fake record the PATCH and
  // answer it. at therefore gets one number per PATCH, in step with Patches(), and a hook that
  // cancels acts before the answer goes back.
  InstructionResult PatchAgent(const core::ContextPtr& ctx, const std::string& agentID,
                               const serviceapi::PatchAgentRequest& req) override {
    {
      std::lock_guard lk(mu_);
      at.push_back(cap_->Events().size());
    }
    if (onPatch) onPatch(req);
    return FakeService::PatchAgent(ctx, agentID, req);
  }
  std::function<void(const serviceapi::PatchAgentRequest&)> onPatch;
  std::vector<size_t> at;

 private:
  testing::Capture* cap_;
};

// Gives each test its own folder tree with a cabinet, a temporary folder and an AppData, and wires
// the pipelines to fakes: answers, URLs and storage replies are scripted before a run, and
// requests, events and waits are read back after it. TearDown adds checks that hold for each test.
class CabinetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-dms-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    cabinet = root_ + "/cabinet";
    temp = root_ + "/temp";
    fs::create_directories(cabinet);
    fs::create_directories(temp);
    fs::create_directories(root_ + "/appdata");
    // The register of skipped files is kept under AppData, so the variable is pointed at the
    // test's folder to keep tests apart from each other and from the user's own register.
    oldAppData_ = std::getenv("AppData") ? std::getenv("AppData") : "";
    ::setenv("AppData", (root_ + "/appdata").c_str(), 1);
    // Both pipelines wait through the recording clock, so a test reads the back-off from
    // clock.Waits().
    opts.sleep = clock.Func();
    manifestOpts.sleep = clock.Func();
    manifestOpts.tempDir = temp;
  }
  void TearDown() override {
    if (oldAppData_.empty()) ::unsetenv("AppData");
    else ::setenv("AppData", oldAppData_.c_str(), 1);
    // No temporary manifest survives a run.
    EXPECT_TRUE(fs::is_empty(temp));
    fs::remove_all(root_);
    // The signature never reaches an event or a log line.
    EXPECT_EQ(cap.Everything().find(testing::ScriptedStorage::kSignature), std::string::npos) << cap.Everything();
  }
  // Creates missing parent folders, so a file also makes its drawer. Binary mode keeps the bytes
  // exact, and the stream is closed at the end of the statement, before a pipeline reads the file.
  void file(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(cabinet) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  CabinetExtractPipeline pipeline(bool withClient = true) {
    return CabinetExtractPipeline(withClient ? svc : nullptr, urls, "tenant-1", opts);
  }
  // The instruction says 2 files whatever the drawer holds, and that is the number the start event
  // shows.
  NextInstruction extract(const std::string& drawer, const core::ContextPtr& ctx = core::Background()) {
    auto p = pipeline();
    return p.Run(ctx, "agent-1", cabinet, instr("extract", drawer, 2));
  }
  // Events and PATCHes in the order they happened; upload byte counts left out.
  std::vector<std::string> timeline() {
    // Merges two lists by at: PATCH p is put before event i once at[p] <= i. With at[p] 4, events
    // 0 to 3 had been seen, so it comes out just before event 4.
    auto events = cap.Events();
    auto patches = svc->Patches();
    std::vector<std::string> out;
    size_t p = 0;
    // Runs one past the last event, so PATCHes sent after it are listed too.
    for (size_t i = 0; i <= events.size(); ++i) {
      for (; p < patches.size() && svc->at[p] <= i; ++p) {
        out.push_back("PATCH " + patches[p].status + (patches[p].uploadKey.empty() ? "" : " " + patches[p].uploadKey));
      }
      if (i == events.size()) break;
      const auto& e = events[i];
      if (e.name == shellutil::kEventAgentProgress) {
        if (e.arg["step"] == 0) continue;
        out.push_back(e.arg["stage"].get<std::string>() + " " + std::to_string(e.arg["step"].get<int>()) + "/" +
                      std::to_string(e.arg["steps"].get<int>()) + " " + e.arg.value("message", ""));
      } else {
        out.push_back(e.name + " " + e.arg.dump());
      }
    }
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : cap.Named(shellutil::kEventAgentError)) out.push_back(e.arg.get<std::string>());
    return out;
  }

  std::string root_, cabinet, temp, oldAppData_;
  // Declared before svc, whose initializer takes its address and which must be destroyed first.
  testing::Capture cap;
  testing::ScriptedStorage storage;
  testing::RecordingClock clock;
  std::shared_ptr<TimelineService> svc = std::make_shared<TimelineService>(&cap);
  std::shared_ptr<testing::FakeURLs> urls = std::make_shared<testing::FakeURLs>();
  ExtractOptions opts;
  ManifestOptions manifestOpts;
};

// ---- extract ---------------------------------------------------------------------

TEST_F(CabinetTest, ADrawerWithTwoFilesUploadsEachAndTellsTheServiceInOrder) {
  // a.cci has 3 bytes and b.CCD 4, so the byte counts below tell them apart. The upper-case
  // extension is accepted, and b.CCD lies in a subfolder.
  file("D1/a.cci", "aaa");
  file("D1/sub/b.CCD", "bbbb");
  // Left out without a trace: it is neither uploaded nor announced as skipped.
  file("D1/desktop.ini", "excluded");
  urls->urls = {storage.URL("/bucket/t/D1/a.cci"), storage.URL("/bucket/t/D1/b.CCD")};
  // One answer per PATCH: two empty ones for the uploads, then the completing one brings the next
  // instruction, which Run returns.
  svc->patchAnswers = {{}, {}, {instr("wait")}};
  auto r = extract("D1");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->action, "wait");

  // Each file is presigned, sent and reported before the next begins, and the completed event
  // follows the last PATCH. The key in a PATCH is the URL's path without its leading slash.
  EXPECT_EQ(timeline(), (std::vector<std::string>{
                            R"(agent:extract:start {"id":"D1","files":2})",
                            "presign 1/2 Requesting upload URL (1 of 2)",
                            "upload 1/2 Uploading a.cci (1 of 2)",
                            "PATCH uploaded bucket/t/D1/a.cci",
                            "presign 2/2 Requesting upload URL (2 of 2)",
                            "upload 2/2 Uploading b.CCD (2 of 2)",
                            "PATCH uploaded bucket/t/D1/b.CCD",
                            "finalize 2/2 Notifying server upload is complete",
                            "PATCH completed",
                            R"(agent:extract:completed {"id":"D1","files":2})",
                        }));
  // Every payload names the drawer and counts files as parts.
  for (const auto& e : cap.Named(shellutil::kEventAgentProgress)) {
    EXPECT_EQ(e.arg["extractId"], "D1");
    EXPECT_EQ(e.arg["partTotal"], 2);
  }
  auto bytes = cap.Named(shellutil::kEventAgentProgress);
  // Keeps just the byte counts, the opposite of timeline(). The last one is 4 bytes of part 2, not
  // 7, so the count starts again with each file.
  std::erase_if(bytes, [](const testing::Event& e) { return e.arg["step"] != 0; });
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back().arg["bytes"], 4);
  EXPECT_EQ(bytes.back().arg["part"], 2);

  EXPECT_EQ(urls->requests, (std::vector<std::pair<std::string, std::string>>{{"a.cci", "dms"}, {"b.CCD", "dms"}}));
  auto puts = storage.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, "aaa");
  EXPECT_EQ(puts[1].body, "bbbb");
  EXPECT_EQ(puts[0].contentType, "application/octet-stream");
  EXPECT_TRUE(clock.Waits().empty());
}

TEST_F(CabinetTest, ADrawerOfUnsupportedFilesRecordsAndAnnouncesThemAndCompletesWithoutFiles) {
  file("D1/notes.pdf", "pdf");
  file("D1/empty.cci", "");
  file("D1/README", "x");
  testing::RegisterSaves saves(root_ + "/appdata");
  // Even an empty drawer is closed with a PATCH, and the answer to it is returned, not carried
  // out: the timeline has nothing of D2.
  svc->patchAnswers = {{instr("extract", "D2", 1)}};
  auto r = extract("D1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->action, "extract");

  // The skips are listed in byte order of their paths, so README comes before the lower-case
  // names. With no file sent there is no completed event.
  EXPECT_EQ(timeline(), (std::vector<std::string>{
                            R"(agent:extract:start {"id":"D1","files":2})",
                            R"x(agent:extract:skipped [{"extractId":"D1","path":"README","reason":"unsupported extension \"\" (only .cci/.ccd allowed)","tenantId":"tenant-1"},{"extractId":"D1","path":"empty.cci","reason":"empty file","tenantId":"tenant-1"},{"extractId":"D1","path":"notes.pdf","reason":"unsupported extension \".pdf\" (only .cci/.ccd allowed)","tenantId":"tenant-1"}])x",
                            "finalize 1/1 No files to upload for drawer D1",
                            "PATCH completed",
                        }));
  // The drawer's skips are saved in one write.
  EXPECT_EQ(saves.Take(), 1u);
  auto reg = skipped::Load();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(*reg, (std::vector<skipped::Item>{
                      {"D1", "README", "unsupported extension \"\" (only .cci/.ccd allowed)", "tenant-1"},
                      {"D1", "empty.cci", "empty file", "tenant-1"},
                      {"D1", "notes.pdf", "unsupported extension \".pdf\" (only .cci/.ccd allowed)", "tenant-1"},
                  }));
  EXPECT_EQ(cap.LinesWith("skipping file during dms extract"), 3u);
  EXPECT_TRUE(urls->requests.empty());
  EXPECT_TRUE(storage.Puts().empty());
}

TEST_F(CabinetTest, AFileFailingFiveTimesEndsTheDrawerAfterTheBackOff) {
  file("D1/a.cci", "aaa");
  file("D1/b.cci", "bbb");
  urls->urls = {storage.URL("/bucket/a.cci")};
  // One status per PUT: five refusals use up the five attempts.
  storage.Script({500, 500, 500, 500, 500});
  svc->patchAnswers = {{instr("wait")}};
  // The service's answer to the failure is what comes next.
  auto r = extract("D1");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->action, "wait");

  // Four waits lie between five attempts, doubling from 2 s to 16 s, 30 s in all; none follows the
  // last attempt.
  EXPECT_EQ(clock.Waits(), (std::vector<core::Duration>{2s, 4s, 8s, 16s}));
  EXPECT_EQ(cap.LinesWith("dms upload attempt failed, retrying"), 4u);
  EXPECT_EQ(cap.LinesWith("dms upload failed after all retries"), 1u);
  EXPECT_EQ(errors(), (std::vector<std::string>{"dms upload error: upload failed: status 500"}));
  auto patches = svc->Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0], (serviceapi::PatchAgentRequest{"error", "upload failed: status 500", ""}));
  // The second file is never asked for nor sent.
  EXPECT_EQ(storage.Puts().size(), 5u);
  // A 500 does not make the pipeline ask for a new URL: the single request served all five
  // attempts.
  EXPECT_EQ(urls->Requests(), 1u);
  EXPECT_TRUE(cap.Named(kEventExtractCompleted).empty());
}

TEST_F(CabinetTest, A403RenewsTheURLAndTheKeyComesFromTheURLUsed) {
  file("D1/a.cci", "aaa");
  urls->urls = {storage.URL("/bucket/first/a.cci"), storage.URL("/bucket/renewed/a.cci")};
  // Only the first PUT is refused; the next is answered with the storage's default, a success.
  storage.Script({403});
  auto r = extract("D1");
  ASSERT_TRUE(r) << r.error().Message();
  auto puts = storage.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].path, "/bucket/renewed/a.cci");
  EXPECT_TRUE(clock.Waits().empty());
  EXPECT_EQ(svc->PatchStatuses(), (std::vector<std::string>{"uploaded", "completed"}));
  // The key must name where the content went, not the first URL.
  EXPECT_EQ(svc->Patches()[0].uploadKey, "bucket/renewed/a.cci");
}

TEST_F(CabinetTest, AFailedClosingPatchAnnouncesTheSkipsButNotTheDrawerAndEndsWithItsError) {
  file("D1/a.cci", "aaa");
  file("D1/x.doc", "doc");
  urls->urls = {storage.URL("/bucket/a.cci")};
  // The first answer accepts the upload, the second refuses the completion.
  svc->patchAnswers = {{}, {core::Fail(core::Error("patch refused"))}};
  auto r = extract("D1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "patch refused");
  EXPECT_EQ(cap.LinesWith("failed to patch agent as completed"), 1u);
  // The service has not taken the drawer: it is not announced as done.
  EXPECT_TRUE(cap.Named(kEventExtractCompleted).empty());
  auto skippedEv = cap.Named(kEventExtractSkipped);
  ASSERT_EQ(skippedEv.size(), 1u);
  EXPECT_EQ(skippedEv[0].arg[0]["path"], "x.doc");
}

TEST_F(CabinetTest, CancellationBetweenTwoFilesStartsNoFurtherFile) {
  file("D1/a.cci", "aaa");
  file("D1/b.cci", "bbb");
  urls->urls = {storage.URL("/bucket/a.cci"), storage.URL("/bucket/b.cci")};
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The cancel comes with the first file's PATCH, after its PUT and before the second file is
  // asked for.
  svc->onPatch = [cancel = cancel](const serviceapi::PatchAgentRequest& req) {
    if (req.status == "uploaded") cancel();
  };
  auto r = extract("D1", ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::kCanceled)) << r.error().Message();
  EXPECT_EQ(storage.Puts().size(), 1u);
  EXPECT_EQ(urls->Requests(), 1u);
  // The stop itself is not reported: no error and no completed PATCH follows.
  EXPECT_EQ(svc->PatchStatuses(), (std::vector<std::string>{"uploaded"}));
}

TEST_F(CabinetTest, ACancelledRunEndsARetryWaitAtOnce) {
  file("D1/a.cci", "aaa");
  urls->urls = {storage.URL("/bucket/a.cci")};
  storage.Script({503, 503});
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancels while the first back-off runs, so the wait is recorded but no second attempt is made.
  clock.onWait = [cancel = cancel] { cancel(); };
  auto r = extract("D1", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(clock.Waits(), (std::vector<core::Duration>{2s}));
  EXPECT_EQ(storage.Puts().size(), 1u);
}

TEST_F(CabinetTest, DrawerIDsThatCouldLeaveTheCabinetAreRefusedBeforeAnythingIsRead) {
  file("D1/a.cci", "aaa");
  fs::create_directories(root_ + "/outside");
  // The extension is an accepted one, so reaching this file through a link would show up as a
  // request or a PUT.
  std::ofstream(root_ + "/outside/secret.cci") << "secret";
  fs::create_directory_symlink(root_ + "/outside", cabinet + "/link");
  fs::create_directory_symlink(cabinet + "/D1", cabinet + "/D1link");
  // Where several rules apply, the reason shows which is tested first: the absolute path also
  // holds separators, and ../outside is reported for its '..'. The ID with a NUL is built with its
  // length, 4, because a plain literal would end at the NUL and name the existing drawer D1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {root_ + "/outside", "drawer id is absolute: " + root_ + "/outside"},
      {"..", "drawer id has a '..' element: .."},
      {"../outside", "drawer id has a '..' element: ../outside"},
      {"D1/sub", "drawer id contains a path separator: D1/sub"},
      {"D1\\..", "drawer id contains a path separator: D1\\.."},
      {std::string("D1\0x", 4), "drawer id contains a NUL byte"},
      {"link", "drawer leads outside the cabinet folder: link"},
      {"D1link", "drawer is a symbolic link: D1link"},
      {"C:", "drawer id has a drive letter: C:"},
      {"D1:stream", "drawer id names an alternate data stream: D1:stream"},
      {"D1.", "drawer id is not a Windows name (ends with dot or space): D1."},
      {"COM1", "drawer id is not a Windows name (reserved device name): COM1"},
      {".", "drawer id has a '.' element: ."},
  };
  for (const auto& [id, reason] : cases) {
    SCOPED_TRACE(reason);
    // The cases share one fixture, so the recorded PATCHes and at are emptied together to stay in
    // step.
    svc->patches.clear();
    svc->at.clear();
    svc->patchAnswers = {{instr("wait")}};
    const size_t errorsBefore = errors().size();
    auto r = extract(id);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->action, "wait");
    ASSERT_EQ(errors().size(), errorsBefore + 1);
    EXPECT_EQ(errors().back(), "dms extract: " + reason);
    auto patches = svc->Patches();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0], (serviceapi::PatchAgentRequest{"error", reason, ""}));
  }
  // A refused ID is final, so there is no back-off, unlike for a missing drawer.
  EXPECT_TRUE(clock.Waits().empty());
  EXPECT_TRUE(urls->requests.empty());
  EXPECT_TRUE(storage.Puts().empty());
  EXPECT_FALSE(fs::exists(root_ + "/appdata/OrlankFileMigration/skipped.json"));
}

TEST_F(CabinetTest, AMissingDrawerIsHandedToTheServiceAfterTheWait) {
  // The ID is valid but the folder does not exist. The lookup is retried like an upload, and after
  // four waits the failure goes to the service, whose answer is the result.
  svc->patchAnswers = {{instr("wait")}};
  auto r = extract("Gone");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->action, "wait");
  EXPECT_EQ(clock.Waits(), (std::vector<core::Duration>{2s, 4s, 8s, 16s}));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("dms extract: stat " + cabinet + "/Gone")) << errors()[0];
  EXPECT_EQ(svc->PatchStatuses(), (std::vector<std::string>{"error"}));
}

TEST_F(CabinetTest, AnInstructionWithoutDrawerFailsWithoutTellingTheService) {
  auto p = pipeline();
  auto r = p.Run(core::Background(), "agent-1", cabinet, instr("extract"));
  // Unlike with a refused ID, the error itself is the result, since no PATCH was sent that could
  // bring an instruction.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dms extract: missing drawer ID");
  EXPECT_EQ(errors(), (std::vector<std::string>{"dms extract: missing drawer ID"}));
  EXPECT_TRUE(svc->Patches().empty());
}

// ---- manifest --------------------------------------------------------------------

TEST_F(CabinetTest, TheManifestRunnerRefusesAnEmptyTenantWithoutAnyTrace) {
  CabinetManifestRunner runner(svc, urls, manifestOpts);
  auto r = runner.Run(core::Background(), "agent-1", "", cabinet, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tenant ID not set");
  EXPECT_TRUE(cap.Events().empty());
  EXPECT_TRUE(svc->Patches().empty());
  EXPECT_TRUE(urls->requests.empty());
}

TEST_F(CabinetTest, TheManifestRunnerUploadsTheComponentManifest) {
  // D1 holds one countable file of 3 bytes beside one that is not; D2 is empty.
  file("D1/a.cci", "aaa");
  file("D1/b.txt", "skipped");
  fs::create_directories(cabinet + "/D2");
  urls->urls = {storage.URL("/bucket/t/manifest.json")};
  svc->patchAnswers = {{}, {instr("extract", "D1", 1)}};
  CabinetManifestRunner runner(svc, urls, manifestOpts);
  auto r = runner.Run(core::Background(), "agent-1", "t<&>", cabinet, 7);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->extract->id, "D1");

  EXPECT_EQ(timeline(), (std::vector<std::string>{
                            "prepare 1/4 Scanning drawers",
                            "presign 2/4 Requesting upload URL",
                            "upload 3/4 Uploading manifest",
                            "finalize 4/4 Notifying server of completion",
                            "PATCH uploaded bucket/t/manifest.json",
                            "PATCH completed",
                        }));
  EXPECT_EQ(urls->requests, (std::vector<std::pair<std::string, std::string>>{{"manifest.json", "manifest"}}));
  auto puts = storage.Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].contentType, "application/json");
  const std::string& body = puts[0].body;
  ASSERT_TRUE(body.ends_with("}\n"));
  // The first newline is the last byte, so the manifest is a single line.
  EXPECT_EQ(body.find('\n'), body.size() - 1);
  // Compared as raw text, because parsing would undo the escapes.
  EXPECT_NE(body.find(R"("tenantId":"t\u003c\u0026\u003e")"), std::string::npos) << body;
  auto doc = core::Json::parse(body);
  EXPECT_EQ(doc["manifestVersion"], "1.0");
  // b.txt counts neither as a file nor by its 7 bytes, and the empty D2 is listed with zeros.
  EXPECT_EQ(doc["components"],
            core::Json::parse(R"([{"drawerId":"D1","drawerName":"D1","expectedFileCount":1,"sizeBytes":3},)"
                              R"({"drawerId":"D2","drawerName":"D2","expectedFileCount":0,"sizeBytes":0}])"));
}

TEST_F(CabinetTest, ManifestFailuresAreReportedAndHandedToTheService) {
  struct Case {
    const char* name;
    std::string cabinet;
    std::vector<testing::ScriptedStorage::Answer> script;
    std::string line, shown;
  };
  file("D1/a.cci", "aaa");
  // The first case fails in the scan, before storage is reached. In the second a lone 404
  // suffices: another attempt would meet the storage's default success and the run would not end
  // in an error.
  const std::vector<Case> cases = {
      {"no cabinet", root_ + "/none", {}, "dms manifest generation failed",
       "dms manifest error: failed to read source directory " + root_ + "/none: open " + root_ +
           "/none: no such file or directory"},
      {"404", cabinet, {404}, "dms manifest upload failed", "upload error: upload failed: status 404; server=\"scripted\" via=\"\" body=\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->patches.clear();
    svc->at.clear();
    urls->urls = {storage.URL("/bucket/manifest.json")};
    storage.Script(c.script);
    const size_t errorsBefore = errors().size();
    svc->patchAnswers = {{instr("wait")}};
    CabinetManifestRunner runner(svc, urls, manifestOpts);
    auto r = runner.Run(core::Background(), "agent-1", "tenant-1", c.cabinet, 0);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->action, "wait");
    // The log is kept across cases, but each case logs a different line, so each is found once.
    EXPECT_EQ(cap.LinesWith(c.line), 1u);
    ASSERT_EQ(errors().size(), errorsBefore + 1);
    EXPECT_EQ(errors().back(), c.shown);
    // One PATCH only: a failed manifest is not reported as uploaded or completed.
    EXPECT_EQ(svc->PatchStatuses(), (std::vector<std::string>{"error"}));
  }
}

TEST_F(CabinetTest, WriteTempComponentManifestWritesOneLineOrNothing) {
  auto r = WriteTempComponentManifest(nullptr, temp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "manifest is nil");
  // The time is fixed, so the whole content can be compared. The empty component list must come
  // out as [] and not as null.
  extractors::cabinet::ComponentManifest m{"1.0", "2025-03-01T14:05:09Z", "t", {}};
  auto bad = WriteTempComponentManifest(&m, root_ + "/no/such/folder");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("create temp manifest: ")) << bad.error().Message();
  auto ok = WriteTempComponentManifest(&m, temp);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(fs::path(*ok).filename().string().starts_with("orlank-dms-manifest-"));
  EXPECT_TRUE(ok->ends_with(".json"));
  EXPECT_EQ(core::ReadFile(*ok).value(),
            "{\"manifestVersion\":\"1.0\",\"generatedAt\":\"2025-03-01T14:05:09Z\",\"tenantId\":\"t\","
            "\"components\":[]}\n");
  // The file belongs to the caller, and TearDown expects temp to be empty.
  fs::remove(*ok);
}

// ---- orchestrator ----------------------------------------------------------------

TEST_F(CabinetTest, TheOrchestratorRunsTheCabinetPipelinesForTheCabinetKind) {
  file("D1/a.cci", "aaa");
  file("D1/b.txt", "skipped");
  // The URLs are taken in order: the manifest first, then a.cci.
  urls->urls = {storage.URL("/bucket/manifest.json"), storage.URL("/bucket/D1/a.cci")};
  // The chain of instructions drives the run: the first request yields manifest, the manifest's
  // completed PATCH yields extract D1, and the drawer's completed PATCH yields wait, after which
  // the run ends.
  svc->getAnswers = {{instr("manifest")}};
  svc->patchAnswers = {{}, {instr("extract", "D1", 1)},
                       {}, {instr("wait")}};
  Orchestrator::Options o;
  o.coordinator.sleep = clock.Func();
  o.manifest = manifestOpts;
  o.extract = opts;
  auto orch = Orchestrator::New(nullptr, svc, urls, o);
  orch->SetSource(std::string(serviceapi::SourceCabinet), cabinet);
  // The folder set with SetSource wins over the path given to Start; the uploads below come from
  // the cabinet.
  ASSERT_TRUE(orch->Start("agent-1", "tenant-1", "/not/the/cabinet"));
  ASSERT_TRUE(orch->WaitEnded());

  EXPECT_EQ(svc->PatchStatuses(), (std::vector<std::string>{"uploaded", "completed", "uploaded", "completed"}));
  auto puts = storage.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(core::Json::parse(puts[0].body)["components"][0]["drawerId"], "D1");
  EXPECT_EQ(puts[1].body, "aaa");
  EXPECT_EQ(cap.Named(kEventExtractCompleted).size(), 1u);
  // The tenant ID reaches the extract pipeline.
  auto reg = skipped::Load();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->size(), 1u);
  EXPECT_EQ((*reg)[0].tenantID, "tenant-1");
}

}  // namespace
}  // namespace orlank::agent
