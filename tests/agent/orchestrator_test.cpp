// The orchestrator: start refusals, the run's end signal, pipeline choice by
// source kind, and a whole manifest run against a scripted service and
// storage.
#include "agent/orchestrator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/fakes.h"
#include "core/fs.h"
#include "schema/manifest_json.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

using namespace std::chrono_literals;
using testing::instr;

// Starts real orchestrators against the scripted service and storage, waits for the run to end,
// and then checks the recorded patches, PUTs, events and log lines. A run takes its first
// instruction from getAnswers or from Start, and later ones from the answers to its patches;
// "wait" or no further instruction ends it. The fakes' public fields are set before Start and read
// after WaitEnded, since the run works on them in between. FixedManifest serves one prepared
// manifest and records who asked for it and what was reported as uploaded.
struct FixedManifest : ManifestProvider {
  std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                         const std::string& tenantID) const override {
    asked.emplace_back(sourcePath, tenantID);
    // With m unset this would still be an optional that holds a value, namely a null pointer, so
    // tests set m before Start.
    return m;
  }
  void ManifestUploaded(const schema::ManifestPtr& up) override { uploaded.push_back(up); }
  schema::ManifestPtr m;
  // Mutable because the const getter records its arguments here. No lock guards these lists, so
  // they are read once the run has ended.
  mutable std::vector<std::pair<std::string, std::string>> asked;
  std::vector<schema::ManifestPtr> uploaded;
};

schema::ManifestPtr sampleManifest() {
  auto m = std::make_shared<schema::Manifest>();
  m->manifestVersion = schema::kManifestVersion;
  m->generatedAt = "2025-03-01T14:05:09Z";
  m->tenantID = "tenant-1";
  m->clients["Acme"] = std::make_shared<const schema::ClientFileList>(schema::ClientFileList{{"a.txt", 3, false}});
  m->summary = {1, 1, 3};
  return m;
}

class OrchestratorTest : public ::testing::Test {
 protected:
  // Both the coordinator's and the manifest upload's waits go to clock_, so no run made here
  // spends real time on back-off. The sleep function points into the fixture, so the orchestrator
  // must be gone before the fixture is; a local in the test body sees to that.
  std::shared_ptr<Orchestrator> make(core::ContextPtr parent = nullptr) {
    Orchestrator::Options o;
    o.coordinator.sleep = clock_.Func();
    o.manifest.sleep = clock_.Func();
    return Orchestrator::New(std::move(parent), svc_, urls_, o);
  }
  testing::Capture cap_;
  testing::ScriptedStorage storage_;
  testing::RecordingClock clock_;
  // Shared with the orchestrator, so the tests can still read the records after a run has ended.
  std::shared_ptr<testing::FakeService> svc_ = std::make_shared<testing::FakeService>();
  std::shared_ptr<testing::FakeURLs> urls_ = std::make_shared<testing::FakeURLs>();
};

TEST_F(OrchestratorTest, AnOrchestratorNeverStartedHasNotEndedAndIsNotWaitedFor) {
  auto o = make();
  EXPECT_FALSE(o->Ended());
  // WaitEnded returns false at once here; if it blocked until an end signal, a caller without a
  // run would hang.
  EXPECT_FALSE(o->WaitEnded());
}

// Throws at the point where the manifest pipeline asks for the prepared manifest, so the exception
// starts deep inside a run.
struct ThrowingManifest : ManifestProvider {
  std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string&, const std::string&) const override {
    throw std::runtime_error("cache exploded");
  }
};

// How a run ended is in the log: the coordinator's state and error, or the
// exception that escaped the run (which ends it all the same).
TEST_F(OrchestratorTest, TheRunLogsHowItEnded) {
  svc_->getAnswers = {{instr("wait")}};
  auto o = make();
  ASSERT_TRUE(o->Start("agent-1", "tenant-1", "/src"));
  ASSERT_TRUE(o->WaitEnded());
  EXPECT_TRUE(o->Ended());
  EXPECT_EQ(cap_.LinesWith("msg=\"orchestrator run ended\" state=waiting"), 1u) << cap_.Everything();

  // The first run has ended by now, so its script can be replaced. A second orchestrator is needed
  // because one can be started only once.
  svc_->getAnswers = {{instr("manifest")}};
  auto t = make();
  t->SetManifestProvider(std::make_shared<ThrowingManifest>());
  ASSERT_TRUE(t->Start("agent-1", "tenant-1", "/src"));
  // WaitEnded must succeed here too: the end signal is given even when an exception cut the run
  // short.
  ASSERT_TRUE(t->WaitEnded());
  EXPECT_EQ(cap_.LinesWith("msg=\"orchestrator run failed\" error=\"cache exploded\""), 1u) << cap_.Everything();
}

// Each case has exactly one bad argument, so the message shows which check refused it. Ended stays
// false because a refused start leaves no run behind to end.
TEST_F(OrchestratorTest, StartRefusalsStartNothing) {
  struct Case {
    bool client;
    std::string agent, tenant, want;
  };
  for (const auto& c : std::vector<Case>{{false, "a", "t", "orchestrator: client is nil"},
                                         {true, "", "t", "orchestrator: agentID is required"},
                                         {true, "a", "", "orchestrator: tenantID is required"}}) {
    auto o = Orchestrator::New(nullptr, c.client ? svc_ : nullptr, urls_);
    auto st = o->Start(c.agent, c.tenant, "/src");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(o->Ended());
  }
  // Refusal comes before any contact with the service, even in the cases that have a client.
  EXPECT_TRUE(svc_->gets.empty());
}

TEST_F(OrchestratorTest, AManifestRunUploadsThePreparedManifestAndEndsOnWait) {
  auto provider = std::make_shared<FixedManifest>();
  provider->m = sampleManifest();
  urls_->urls = {storage_.URL("/orlank-migration/t/a/m.json")};
  svc_->getAnswers = {{instr("manifest")}};
  // The "uploaded" patch gets no instruction and the "completed" patch gets "wait", which ends the
  // run.
  svc_->patchAnswers = {{}, {instr("wait")}};
  auto o = make();
  o->SetManifestProvider(provider);
  int activity = 0;
  o->SetOnActivity([&] { ++activity; });
  ASSERT_TRUE(o->Start("agent-1", "tenant-1", "/src"));
  ASSERT_TRUE(o->WaitEnded());
  // The whole run reports activity once. The counter is a plain int, so it is read only after
  // WaitEnded.
  EXPECT_EQ(activity, 1);
  EXPECT_EQ(provider->asked, (std::vector<std::pair<std::string, std::string>>{{"/src", "tenant-1"}}));
  ASSERT_EQ(storage_.Puts().size(), 1u);
  EXPECT_EQ(storage_.Puts()[0].body, schema::EncodeManifest(*provider->m));
  EXPECT_EQ(svc_->PatchStatuses(), (std::vector<std::string>{"uploaded", "completed"}));
  EXPECT_EQ(provider->uploaded, (std::vector<schema::ManifestPtr>{provider->m}));  // the cache may let it go
  // The coordinator is already back in waiting when the instruction arrives, so the logged
  // transition leads from waiting to itself.
  EXPECT_EQ(cap_.LinesWith("from=waiting trigger=instr_wait to=waiting"), 1u);
  // Having ended does not make an orchestrator startable again.
  EXPECT_FALSE(o->Start("agent-1", "tenant-1", "/src"));  // used once
}

TEST_F(OrchestratorTest, AnExtractRunsTheExtractFlowWhichRefusesAnIDLeavingTheSource) {
  // The ID "../Acme" would lead out of "/src". It is refused before any upload, so this test needs
  // no URL.
  svc_->getAnswers = {{instr("extract", "../Acme", 2)}};
  auto o = make();
  ASSERT_TRUE(o->Start("agent-1", "tenant-1", "/src"));
  ASSERT_TRUE(o->WaitEnded());
  auto errs = cap_.Named(shellutil::kEventAgentError);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].arg, "extract: extract id has a '..' element: ../Acme");
  auto patches = svc_->Patches();
  ASSERT_EQ(patches.size(), 1u);
  // The service gets the bare message, while the event above has "extract: " in front. This patch
  // gets no instruction in return, so the run ends.
  EXPECT_EQ(patches[0], (serviceapi::PatchAgentRequest{"error", "extract id has a '..' element: ../Acme", ""}));
}

// The instruction handed to Start is the run's first: the service is not asked
// for one (its answer of the moment, "wait", would end the run idle).
TEST_F(OrchestratorTest, AHandedInstructionIsTheRunsFirstWithoutAFetch) {
  svc_->getAnswers = {{instr("wait")}};
  auto o = make();
  ASSERT_TRUE(o->Start("agent-1", "tenant-1", "/src", instr("extract", "../Acme", 2)));
  ASSERT_TRUE(o->WaitEnded());
  EXPECT_TRUE(svc_->gets.empty());
  // The refusal of "../Acme" proves that the handed instruction was carried out, as an idle run
  // would leave no error event.
  auto errs = cap_.Named(shellutil::kEventAgentError);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].arg, "extract: extract id has a '..' element: ../Acme");
}

TEST_F(OrchestratorTest, OnlyTheExactCabinetKindSelectsTheCabinetPipelines) {
  // The match is case-sensitive: "FileCabinetCS" is handled as an ordinary source and uploads the
  // prepared manifest. Both kinds share one fixture, so PUTs and errors are compared with the
  // counts taken before the run.
  for (std::string kind : {"filecabinetcs", "FileCabinetCS"}) {
    SCOPED_TRACE(kind);
    svc_->getAnswers = {{instr("manifest")}};
    urls_->urls = {storage_.URL("/b/m.json")};
    size_t putsBefore = storage_.Puts().size();
    size_t errsBefore = cap_.Named(shellutil::kEventAgentError).size();
    auto provider = std::make_shared<FixedManifest>();
    provider->m = sampleManifest();
    auto o = make();
    o->SetManifestProvider(provider);
    o->SetSource(kind, "");
    ASSERT_TRUE(o->Start("agent-1", "tenant-1", "/src"));
    ASSERT_TRUE(o->WaitEnded());
    if (kind == "filecabinetcs") {
      // The cabinet run fails while reading its source, before any PUT. The test relies on "/src"
      // not being a readable directory on the machine.
      EXPECT_EQ(storage_.Puts().size(), putsBefore);
      auto errs = cap_.Named(shellutil::kEventAgentError);
      ASSERT_EQ(errs.size(), errsBefore + 1);
      // The cabinet runner scans "/src" for drawers instead of using the prepared manifest.
      EXPECT_TRUE(errs.back().arg.get<std::string>().starts_with("dms manifest error: failed to read source directory /src"))
          << errs.back().arg;
      EXPECT_TRUE(provider->asked.empty());
    } else {
      EXPECT_EQ(storage_.Puts().size(), putsBefore + 1);
    }
  }
}

// A run held in the manifest upload's back-off on the real clock: only a stop
// ends it.
class StuckRunTest : public OrchestratorTest {
 protected:
  std::shared_ptr<Orchestrator> stuck(core::ContextPtr parent = nullptr) {
    auto provider = std::make_shared<FixedManifest>();
    provider->m = sampleManifest();
    urls_->urls = {storage_.URL("/b/m.json")};
    storage_.Script({{503, ""}, {503, ""}, {503, ""}});
    svc_->getAnswers = {{instr("manifest")}};
    // No sleep function is set, unlike in make(), so the back-off really waits. With a retryUnit
    // of one hour it cannot run out during the test.
    Orchestrator::Options opts;
    opts.manifest.retryUnit = std::chrono::hours(1);
    auto o = Orchestrator::New(std::move(parent), svc_, urls_, opts);
    o->SetManifestProvider(provider);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper has to
    // return the orchestrator.
    EXPECT_TRUE(o->Start("agent-1", "tenant-1", "/src"));
    // Polls for at least 10 seconds (10000 times 1 ms), so a run that does not upload fails the
    // next check instead of hanging. The storage records a PUT before it answers, so the run may
    // still be on its way into the wait when this loop ends.
    for (int i = 0; i < 10000 && storage_.Puts().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(storage_.Puts().size(), 1u);
    return o;
  }
};

TEST_F(StuckRunTest, StopEndsTheWaitAtOnceAndSilencesTheRun) {
  auto o = stuck();
  o->Stop();
  ASSERT_TRUE(o->WaitEnded());
  // Two 503 answers are still in the script; a stop that merely cut the wait short and let the
  // retry go on would show up as a second PUT.
  EXPECT_EQ(storage_.Puts().size(), 1u);
  // The failure report after the stop is dropped: the run's context is done.
  EXPECT_TRUE(cap_.Named(shellutil::kEventAgentError).empty());
}

// Nothing else may hold a strong reference, the run included, or reset() would not reach the
// destructor. There is no WaitEnded call because the destructor has to do the joining itself.
TEST_F(StuckRunTest, DroppingTheLastReferenceCancelsAndJoinsTheRun) {
  auto o = stuck();
  o.reset();
  // The run's last line is written before the destructor returns.
  EXPECT_EQ(cap_.LinesWith("orchestrator run ended"), 1u);
}

}  // namespace
}  // namespace orlank::agent
