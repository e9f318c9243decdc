// The manifest upload against a scripted presigned storage: the four steps,
// URL renewal, back-off, giving up, what the service is told, and that the
// temporary file never outlives the call.
#include "agent/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/fakes.h"
#include "core/fs.h"
#include "core/strings.h"
#include "schema/manifest_json.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

using namespace std::chrono_literals;
using testing::instr;

// Runs a manifest upload through the real RunManifestWithPrepared and then reads back what the
// fakes recorded: PUTs at the storage, patches at the service, requested URLs, back-off waits,
// events and log lines. SetUp scripts a run that succeeds on its first PUT, so a test changes only
// the answers that matter to it, before the call. The fakes keep what they recorded for the whole
// test, so a test with more than one run has to clear the records or compare counts. TearDown adds
// its own checks after the test body.
schema::ManifestPtr sampleManifest() {
  auto m = std::make_shared<schema::Manifest>();
  m->manifestVersion = schema::kManifestVersion;
  m->generatedAt = "2025-03-01T14:05:09Z";
  m->tenantID = "tenant-1";
  m->clients["Acme"] = std::make_shared<const schema::ClientFileList>(schema::ClientFileList{{"a.txt", 3, false}});
  m->summary = {1, 1, 3};
  return m;
}

class ManifestRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-manifest-run-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why the template is a writable array and
    // is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    opts_.tempDir = dir_;
    opts_.sleep = clock_.Func();
    // Stands in for the directory scan, so "/src" need not exist. The counter tells a generated
    // manifest from a prepared one, and generateErr_ is read at call time, so a test can set it
    // after SetUp.
    opts_.generate = [this](const std::string&, const std::string&, int, const extractors::local::ScanCallbacks*)
        -> core::Result<schema::Manifest> {
      ++generated_;
      if (generateErr_) return core::Fail(*generateErr_);
      return *sampleManifest();
    };
    // FakeURLs hands out its last URL again, so with this single entry a renewal gets the same
    // URL. The path without its leading slash is what the service is later told as the upload key.
    urls_.urls = {storage_.URL("/orlank-migration/t/a/manifest-1.json")};
    // The answers go out in order: the "uploaded" patch gets no instruction, the "completed" patch
    // gets the extract that ends up in next. A failed run sends one "error" patch and so takes
    // only the empty answer.
    svc_.patchAnswers = {{}, {instr("extract", "Acme", 1)}};
  }
  void TearDown() override {
    // No temporary manifest survives the call, whatever happened.
    EXPECT_EQ(core::ReadDir(dir_).value().size(), 0u);
    (void)core::RemoveAll(dir_);
    // The signature never reaches an event or a log line.
    EXPECT_EQ(cap_.Everything().find(testing::ScriptedStorage::kSignature), std::string::npos) << cap_.Everything();
  }

  // The default EventSink does not hide events from the test: they arrive through the package
  // emitter that cap_ has installed. An empty agentID gives a run that does not report to the
  // service.
  ManifestRunResult run(schema::ManifestPtr prepared, std::string agentID = "agent-1") {
    return RunManifestWithPrepared(core::Background(), EventSink(), &svc_, agentID, &urls_, "/src", "tenant-1", 0,
                                   std::move(prepared), opts_);
  }
  // Turns each progress event into text such as "1/4 prepare", so order, numbering and stage are
  // compared together.
  std::vector<std::string> stepsSeen() {
    std::vector<std::string> out;
    for (const auto& e : cap_.Named(shellutil::kEventAgentProgress)) {
      out.push_back(std::to_string(e.arg["step"].get<int>()) + "/" + std::to_string(e.arg["steps"].get<int>()) +
                    " " + e.arg["stage"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> errorsSeen() {
    std::vector<std::string> out;
    for (const auto& e : cap_.Named(shellutil::kEventAgentError)) out.push_back(e.arg.get<std::string>());
    return out;
  }

  // Declared first, so it is installed before the other fakes are built and puts the old emitters
  // and logger back only after they are destroyed.
  testing::Capture cap_;
  testing::ScriptedStorage storage_;
  testing::FakeService svc_;
  testing::FakeURLs urls_;
  testing::RecordingClock clock_;
  ManifestOptions opts_;
  std::string dir_;
  int generated_ = 0;
  std::optional<core::Error> generateErr_;
};

TEST_F(ManifestRunTest, PreparedManifestIsUploadedAndReported) {
  auto m = sampleManifest();
  auto r = run(m);
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(generated_, 0);
  // Compares pointers: the caller gets back the very object it passed in, not an equal copy.
  EXPECT_EQ(r.manifest, m);
  ASSERT_TRUE(r.next);
  EXPECT_EQ(r.next->action, "extract");

  auto puts = storage_.Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, schema::EncodeManifest(*m));
  EXPECT_EQ(puts[0].contentType, "application/json");
  EXPECT_EQ(urls_.requests, (std::vector<std::pair<std::string, std::string>>{{"manifest.json", "manifest"}}));

  auto patches = svc_.Patches();
  ASSERT_EQ(patches.size(), 2u);
  // The key goes out once the object is stored, and the closing patch carries none.
  EXPECT_EQ(patches[0], (serviceapi::PatchAgentRequest{"uploaded", "", "orlank-migration/t/a/manifest-1.json"}));
  EXPECT_EQ(patches[1], (serviceapi::PatchAgentRequest{"completed", "", ""}));
  EXPECT_EQ(stepsSeen(), (std::vector<std::string>{"1/4 prepare", "2/4 presign", "3/4 upload", "4/4 finalize"}));
  auto first = cap_.Named(shellutil::kEventAgentProgress).front().arg;
  // stepsSeen leaves out the message, so one event is compared whole to pin the payload's form.
  EXPECT_EQ(first, (core::Json{{"stage", "prepare"}, {"step", 1}, {"steps", 4}, {"message", "Preparing manifest"}}));
}

TEST_F(ManifestRunTest, WithoutAPreparedManifestOneIsGenerated) {
  auto r = run(nullptr);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(generated_, 1);
  ASSERT_TRUE(r.manifest);
  EXPECT_EQ(storage_.Puts().size(), 1u);
}

TEST_F(ManifestRunTest, A403RenewsTheURLAndReportsTheObjectActuallyStored) {
  urls_.urls = {storage_.URL("/orlank-migration/t/a/first.json"), storage_.URL("/orlank-migration/t/a/second.json")};
  // One scripted refusal: the first PUT gets 403, and the second finds the script used up and gets
  // 200.
  storage_.Script({{403, "<Error><Code>AccessDenied</Code></Error>"}});
  auto r = run(sampleManifest());
  ASSERT_FALSE(r.err) << r.err->Message();
  auto puts = storage_.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "/orlank-migration/t/a/first.json");
  EXPECT_EQ(puts[1].path, "/orlank-migration/t/a/second.json");
  EXPECT_EQ(urls_.Requests(), 2u);
  // A renewal is retried at once; back-off is kept for server errors.
  EXPECT_TRUE(clock_.Waits().empty());
  // The key of the object that holds the manifest, not of the refused URL.
  EXPECT_EQ(svc_.Patches().at(0).uploadKey, "orlank-migration/t/a/second.json");
}

TEST_F(ManifestRunTest, ThreeServerErrorsBackOffThenGiveUp) {
  storage_.Script({{503, "slow down"}, {503, "slow down"}, {503, "slow down"}});
  auto r = run(sampleManifest());
  ASSERT_TRUE(r.err);
  ASSERT_NE(http::StatusOf(*r.err), std::nullopt);
  EXPECT_EQ(*http::StatusOf(*r.err), 503);
  // A wait follows each failed PUT, the third included, doubling from 1 s to 2 s to 4 s. The
  // recording clock returns at once, so the test does not take those 7 seconds.
  EXPECT_EQ(clock_.Waits(), (std::vector<core::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(storage_.Puts().size(), 3u);
  EXPECT_EQ(cap_.LinesWith("manifest upload failed"), 1u);
  // The server text comes from the header ScriptedStorage sets, and via is empty because it sends
  // no such header. The event puts "upload error: " before this text, while the service gets it
  // bare.
  const std::string want = "upload failed: status 503; server=\"scripted\" via=\"\" body=\"slow down\"";
  EXPECT_EQ(errorsSeen(), std::vector<std::string>{"upload error: " + want});
  EXPECT_EQ(svc_.Patches(), (std::vector<serviceapi::PatchAgentRequest>{{"error", want, ""}}));
  EXPECT_FALSE(r.next);
  EXPECT_EQ(stepsSeen().back(), "3/4 upload");
}

TEST_F(ManifestRunTest, ClientErrorsOtherThanRenewalGiveUpAtOnce) {
  // A 404 is neither renewed nor retried: one PUT, one URL, no wait, and a single "error" patch.
  storage_.Script({{404, ""}});
  auto r = run(sampleManifest());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(storage_.Puts().size(), 1u);
  EXPECT_EQ(urls_.Requests(), 1u);
  EXPECT_TRUE(clock_.Waits().empty());
  EXPECT_EQ(svc_.PatchStatuses(), std::vector<std::string>{"error"});
}

TEST_F(ManifestRunTest, ARenewalOnTheLastAttemptStillFails) {
  storage_.Script({{403, ""}, {403, ""}, {403, ""}});
  auto r = run(sampleManifest());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*http::StatusOf(*r.err), 403);
  EXPECT_EQ(storage_.Puts().size(), 3u);
  EXPECT_EQ(urls_.Requests(), 4u);  // the first URL and three renewals
}

TEST_F(ManifestRunTest, ACancelledRunDoesNotWaitOutTheBackOff) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  storage_.Script({{503, ""}, {503, ""}, {503, ""}});
  // The cancel comes from inside the first wait, after it was recorded, so the clock finds the
  // context done and returns zero. The two remaining 503 answers stay unused. RecordingClock holds
  // its mutex while it calls onWait, so a hook that called Waits() would deadlock.
  clock_.onWait = cancel;
  auto r = RunManifestWithPrepared(ctx, EventSink(), &svc_, "agent-1", &urls_, "/src", "tenant-1", 0, sampleManifest(), opts_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(storage_.Puts().size(), 1u);
  EXPECT_EQ(clock_.Waits().size(), 1u);
}

TEST_F(ManifestRunTest, WithoutAnAgentNothingIsSentToTheService) {
  auto r = run(sampleManifest(), "");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(storage_.Puts().size(), 1u);
  EXPECT_TRUE(svc_.Patches().empty());
  // The extract instruction waits in patchAnswers, but with no patch sent nothing fetches it.
  EXPECT_FALSE(r.next);
  EXPECT_EQ(stepsSeen().back(), "4/4 finalize");
}

TEST_F(ManifestRunTest, EachStepsFailureIsReportedWithItsPrefix) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // line is looked for in the log, prefix opens the error event, and text opens the error
    // message itself.
    std::string line, prefix, text;
  };
  std::vector<Case> cases = {
      {"generation", [&] { generateErr_ = core::Error("walk /src: permission denied"); }, "manifest generation failed",
       "manifest error: ", "walk /src: permission denied"},
      {"presign", [&] { urls_.err = core::Error("presign failed: status=500"); }, "manifest presign error",
       "presign error: ", "presign failed: status=500"},
      {"empty url", [&] { urls_.urls.clear(); }, "manifest presign error", "presign error: ", "empty presigned URL"},
      {"encode", [&] { opts_.tempDir = dir_ + "/gone"; }, "manifest encode error", "manifest encode error: ",
       "create temp manifest: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all the cases, so what the previous one arranged is undone before
    // arrange() runs.
    generateErr_.reset();
    urls_.err.reset();
    urls_.urls = {storage_.URL("/b/k.json")};
    opts_.tempDir = dir_;
    svc_.patches.clear();
    // Captured events cannot be cleared, so the case is judged by the one error it adds.
    size_t before = cap_.Named(shellutil::kEventAgentError).size();
    c.arrange();
    // No manifest is passed, because the generation case fails only if the generator is called.
    auto r = run(nullptr);
    ASSERT_TRUE(r.err);
    // Only the start is compared, as the encode case's message goes on after "create temp
    // manifest: ".
    EXPECT_TRUE(core::HasPrefix(r.err->Message(), c.text));
    // At least one, not exactly one: both the presign and the empty url case log "manifest presign
    // error".
    EXPECT_GE(cap_.LinesWith(c.line), 1u);
    auto errs = errorsSeen();
    ASSERT_EQ(errs.size(), before + 1);
    EXPECT_TRUE(core::HasPrefix(errs.back(), c.prefix + c.text)) << errs.back();
    auto patches = svc_.Patches();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].status, "error");
    EXPECT_EQ(patches[0].message, r.err->Message());
  }
  // The four failures come before the upload step, so the storage saw no PUT in the whole loop.
  EXPECT_TRUE(storage_.Puts().empty());
}

// Both arguments are checked before the first step is announced. The caller learns of the refusal
// from err alone: there is no progress or error event and no patch, although an agent ID is given.
TEST_F(ManifestRunTest, MissingSourceOrTenantSendsNothing) {
  auto a = RunManifestWithPrepared(core::Background(), EventSink(), &svc_, "agent-1", &urls_, "", "tenant-1", 0, nullptr, opts_);
  auto b = RunManifestWithPrepared(core::Background(), EventSink(), &svc_, "agent-1", &urls_, "/src", "", 0, nullptr, opts_);
  ASSERT_TRUE(a.err);
  ASSERT_TRUE(b.err);
  EXPECT_EQ(a.err->Message(), "source path not set");
  EXPECT_EQ(b.err->Message(), "tenant ID not set");
  EXPECT_TRUE(cap_.Events().empty());
  EXPECT_TRUE(svc_.Patches().empty());
}

}  // namespace
}  // namespace orlank::agent
