// Starting and stopping the work runner through the account service, against
// the in-process stand-in: the start's checks and refusals, concurrent
// starts, the end-of-run watcher, a whole manifest run, a run started by a
// polled instruction, and the upload-URL and agent-list operations.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/events.h"
#include "hub/events.h"
#include "hub/recorders.h"
#include "hub/service.h"
#include "hub/stand_in_fixture.h"
#include "core/fs.h"
#include "core/path.h"
#include "devservice/server.h"
#include "logging/manager.h"
#include "progress/payload.h"
#include "testutil/null_runtime.h"

namespace orlank::hub {
namespace {

using namespace std::chrono_literals;
using testing::Deadline;
using testing::WaitFor;

// A poll interval that never comes round within a test: no instruction
// request of the poller competes with the ones a test holds.
constexpr core::Duration kQuietPoller = 1h;

// A delay the stand-in holds a request with until the test releases it
// (Server::ReleaseDelays) or stops the stand-in.
devservice::Fault hold(const std::string& scope) {
  auto f = devservice::Fault::FromJSON(core::Json{{"kind", "delay"}, {"delay_ms", 600000}, {"scope", scope}});
  EXPECT_TRUE(f.has_value());
  return f ? *f : devservice::Fault{};
}

// Records every event of the service, the work runner and the progress emitter.
class RecordingRuntime : public testutil::NullRuntime {
 public:
  void EventsEmit(const std::string& name, const bridge::EventArgs& args) override {
    std::lock_guard lk(mu_);
    events_.push_back({name, args.empty() ? core::Json() : args.front()});
  }
  shellutil::Emitter Emitter() {
    return [this](const core::ContextPtr&, const std::string& name, const shellutil::EventArgs& args) {
      EventsEmit(name, args);
    };
  }
  std::vector<testing::Event> Named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<testing::Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::vector<testing::Event> events_;
};

class OrchestratorControlTest : public testing::StandInServiceTest {
 protected:
  void SetUp() override {
    makeDir("orlank-orch-control");
    src_ = dir_ + "/source";
    for (const char* f : {"Acme/a.txt", "Acme/sub/b.txt", "Beta/c.txt"}) {
      ASSERT_TRUE(core::MkdirAll(core::DirName(src_ + "/" + f), 0755));
      ASSERT_TRUE(core::WriteFile(src_ + "/" + f, "content of " + std::string(f), 0644));
    }
    oldDefault_ = logging::Default();
    logging::SetDefault(rec_.Logger());
    runtime_ = std::make_shared<RecordingRuntime>();
    oldAgent_ = agent::SetEventEmitter(runtime_->Emitter());
    oldProgress_ = progress::PackageEmitter();
    progress::PackageEmitter() = runtime_->Emitter();

    cfg_ = devservice::Config::Demo();
    cfg_.processingTime = 20ms;
    for (auto& t : cfg_.tenants) {
      if (t.id == "tenant-demo") t.sourcePath = src_;
    }
  }
  void TearDown() override {
    stopService();
    agent::SetEventEmitter(oldAgent_);
    progress::PackageEmitter() = oldProgress_;
    logging::Manager::ResetForTesting();
    logging::SetDefault(oldDefault_);
    if (!HasFailure()) (void)core::RemoveAll(dir_);
  }

  void start(bool signIn = true) {
    ASSERT_NO_FATAL_FAILURE(startServer(cfg_));
    Service::Options opts;
    opts.emit = runtime_->Emitter();
    opts.pollInterval = pollInterval_;
    opts.quitLogUploadTimeout = quitLogUpload_;
    makeServiceWith(std::move(opts), config::AppConfig{}, signIn);
  }
  void hookUp() { StandInServiceTest::hookUp(runtime_); }
  // Waits until the run started last has ended and its watcher has run.
  bool runEnded() {
    return WaitFor([&] { return svc_->Runs().CurrentOrchestrator() == nullptr; }, 30s);
  }
  // Waits until the stand-in has taken every injected fault (a held request
  // is being held from then on).
  bool faultsTaken() {
    return WaitFor([&] { return srv_->State()["faults"].empty(); });
  }
  std::vector<core::Json> uploadsOf(const std::string& type) {
    std::vector<core::Json> out;
    core::Json state = srv_->State();  // the loop must not outlive it
    for (const auto& u : state["uploads"]) {
      if (u["type"] == type) out.push_back(u);
    }
    return out;
  }
  std::vector<std::string> patchStatuses() {
    std::vector<std::string> out;
    core::Json state = srv_->State();
    for (const auto& p : state["patches"]) out.push_back(p["body"].value("status", ""));
    return out;
  }
  // Lines of the tenant's log file and of the default logger, holding text.
  size_t logLines(const std::string& text) {
    size_t n = rec_.Count({text});
    auto m = logging::Manager::Get();
    if (m) {
      auto body = core::ReadFile(m->FilePath());
      if (body) {
        for (size_t p = body->find(text); p != std::string::npos; p = body->find(text, p + 1)) ++n;
      }
    }
    return n;
  }

  std::string src_;
  core::Duration pollInterval_ = 30ms;
  core::Duration quitLogUpload_ = kQuitLogUploadTimeout;
  devservice::Config cfg_;
  std::shared_ptr<RecordingRuntime> runtime_;
  testing::LogRecorder rec_;
  logging::Logger oldDefault_;
  shellutil::Emitter oldAgent_, oldProgress_;
};

TEST_F(OrchestratorControlTest, AManifestRunUploadsThePreparedManifestAndEndsOnWait) {
  start();
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  auto stats = svc_->Manifests().PrepareManifest(core::Background(), src_);
  ASSERT_TRUE(stats) << stats.error().Message();
  hookUp();  // the presign announcement goes to a recorded window only
  auto st = svc_->Runs().StartOrchestrator(core::Background(), src_);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(runEnded());

  auto manifests = uploadsOf("manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]["verdict"], "ok") << manifests[0];
  EXPECT_EQ(patchStatuses(), (std::vector<std::string>{"uploaded", "completed"}));
  std::string key = srv_->State()["patches"][0]["body"]["upload_key"];
  EXPECT_TRUE(key.ends_with(manifests[0]["key"].get<std::string>())) << key;

  std::vector<std::string> steps;
  for (const auto& e : runtime_->Named(shellutil::kEventAgentProgress)) steps.push_back(e.arg["stage"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "presign", "upload", "finalize"}));
  EXPECT_EQ(runtime_->Named(kEventPresignSuccess).size(), 1u);
  EXPECT_EQ(logLines("orchestrator starting"), 1u);
  EXPECT_EQ(logLines("trigger=instr_wait to=waiting"), 1u);  // the service's answer ends the run
  // The run's end uploads the log (without a presign event of its own).
  EXPECT_EQ(logLines("final log upload failed"), 0u);
  EXPECT_GE(logLines("log upload completed"), 1u);
  EXPECT_GE(logLines("log upload ticker started"), 1u);
}

TEST_F(OrchestratorControlTest, RefusalsLeaveTheServiceReadyForTheNextStart) {
  start();
  const std::string file = src_ + "/Acme/a.txt";
  for (const std::string& bad : {dir_ + "/missing", file}) {
    auto st = svc_->Runs().StartOrchestrator(core::Background(), bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "source path unreachable: " + bad);
  }
  // The window context is not recorded yet: nothing reaches the window.
  EXPECT_TRUE(runtime_->Named(kEventSourceDisconnected).empty());
  hookUp();
  ASSERT_FALSE(svc_->Runs().StartOrchestrator(core::Background(), dir_ + "/missing"));
  auto ev = runtime_->Named(kEventSourceDisconnected);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].arg, dir_ + "/missing");
  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), src_));
  ASSERT_TRUE(runEnded());
}

TEST_F(OrchestratorControlTest, WithoutSignInTheRegistrationCheckRefuses) {
  start(/*signIn=*/false);
  auto st = svc_->Runs().StartOrchestrator(core::Background(), src_);
  ASSERT_FALSE(st);
  EXPECT_EQ(svc_->Runs().CurrentOrchestrator(), nullptr);
  EXPECT_TRUE(uploadsOf("manifest").empty());
}

TEST_F(OrchestratorControlTest, TwoStartsAtOnceRunOnce) {
  pollInterval_ = kQuietPoller;
  start();
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  // The first start's registration check is held by the stand-in; the
  // second start arrives meanwhile.
  srv_->InjectFault(hold("api"));
  core::Status first, second;
  std::thread a([&] { first = svc_->Runs().StartOrchestrator(core::Background(), src_); });
  const bool held = faultsTaken();
  if (held) second = svc_->Runs().StartOrchestrator(core::Background(), src_);
  srv_->ReleaseDelays();
  a.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(second) << second.error().Message();
  EXPECT_EQ(logLines("orchestrator start skipped; already starting"), 1u);
  ASSERT_TRUE(runEnded());
  EXPECT_EQ(logLines("orchestrator starting"), 1u);
  EXPECT_EQ(uploadsOf("manifest").size(), 1u);
}

TEST_F(OrchestratorControlTest, AStartDuringARunLeavesItAloneAndStopEndsIt) {
  pollInterval_ = kQuietPoller;  // nothing but the run emits meanwhile
  start();
  ASSERT_TRUE(svc_->StopOrchestrator(core::Background()));  // nothing runs: nothing to do
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  srv_->InjectFault(hold("put"));  // the manifest's PUT
  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), src_));
  auto running = svc_->Runs().CurrentOrchestrator();
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(faultsTaken());
  size_t events = runtime_->Size();
  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), dir_ + "/elsewhere"));
  EXPECT_EQ(svc_->Runs().CurrentOrchestrator(), running);
  EXPECT_EQ(runtime_->Size(), events);

  ASSERT_TRUE(svc_->StopOrchestrator(core::Background()));
  EXPECT_EQ(svc_->Runs().CurrentOrchestrator(), nullptr);
  // The stop cuts the held PUT off: the run ends while the stand-in still holds it.
  auto [limit, cancel] = core::WithTimeout(core::Background(), Deadline(20s));
  EXPECT_TRUE(running->WaitEnded(limit));
  cancel();
  running.reset();
  // The end watcher still uploads the log once.
  EXPECT_TRUE(WaitFor([&] { return logLines("log upload completed") >= 1; }));
  EXPECT_EQ(logLines("final log upload failed"), 0u);
  EXPECT_TRUE(patchStatuses().empty() || patchStatuses() == std::vector<std::string>{"error"});
}

// Once the application is closing, a run's final log upload has the short
// quit limit, not the half minute it gets otherwise: a held PUT is given up.
TEST_F(OrchestratorControlTest, AfterTheShutdownBeganARunsFinalLogUploadGetsTheQuitLimit) {
  pollInterval_ = kQuietPoller;
  quitLogUpload_ = 100ms;
  start();
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  srv_->InjectFault(hold("put"));  // the manifest
  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), src_));
  ASSERT_TRUE(faultsTaken());
  srv_->InjectFault(hold("put"));  // the end watcher's log upload
  svc_->StopPeriodicLogUpload();
  EXPECT_FALSE(svc_->Logs().TickerRunning());
  ASSERT_TRUE(svc_->StopOrchestrator(core::Background()));
  // Well below the 30 s a run's final upload has otherwise.
  EXPECT_TRUE(WaitFor([&] { return logLines("final log upload failed") == 1; }, 20s));
  EXPECT_GE(logLines("context deadline exceeded"), 1u);
  EXPECT_EQ(logLines("log upload completed"), 0u);
}

// A run started while the last one's end watcher is still uploading the log:
// that watcher leaves the new run's periodic upload alone.
TEST_F(OrchestratorControlTest, AStartWhileTheLastRunIsWoundUpKeepsItsPeriodicUpload) {
  pollInterval_ = kQuietPoller;
  start();
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  srv_->InjectFault(hold("put"));  // the first run's manifest
  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), src_));
  auto first = svc_->Runs().CurrentOrchestrator();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(faultsTaken());
  srv_->InjectFault(hold("put"));  // its end watcher's log upload
  ASSERT_TRUE(svc_->StopOrchestrator(core::Background()));
  ASSERT_TRUE(faultsTaken());

  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), src_));
  auto second = svc_->Runs().CurrentOrchestrator();
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  ASSERT_TRUE(svc_->Logs().TickerRunning());
  srv_->InjectFault(hold("api"));  // keeps the second run going
  ASSERT_TRUE(faultsTaken());

  srv_->ReleaseDelays("put");  // the first watcher finishes
  EXPECT_TRUE(WaitFor([&] { return first.use_count() == 1; }));
  EXPECT_EQ(svc_->Runs().CurrentOrchestrator(), second);
  EXPECT_TRUE(svc_->Logs().TickerRunning());
}

TEST_F(OrchestratorControlTest, APolledExtractStartsARunThroughTheSupervisor) {
  start();
  hookUp();
  svc_->SetSourcePathProvider([src = src_] { return src; });
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  ASSERT_TRUE(svc_->Manifests().PrepareManifest(core::Background(), src_));
  // The page starts the manifest run for a folder source; the service then
  // hands out extracts, which the poller brings and the supervisor starts.
  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), src_));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& e : runtime_->Named(kEventOrchestratorStarted)) {
          if (e.arg["action"] == "extract") return true;
        }
        return false;
      },
      30s));
  // The run hands the extract to the extract flow.
  ASSERT_TRUE(WaitFor([&] { return !runtime_->Named("agent:extract:start").empty(); }));
}

// The instruction a poll brings travels down to the run: it is requested
// once, by the poll, and neither again for the start's registration check nor
// by the run. The only other instruction requests of the run are the
// registration checks of its upload-URL requests, one each.
TEST_F(OrchestratorControlTest, ARunStartedByThePollerRequestsItsInstructionOnce) {
  pollInterval_ = kQuietPoller;  // only the test's own polls
  start();
  hookUp();
  svc_->SetSourcePathProvider([src = src_] { return src; });
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  ASSERT_TRUE(svc_->Manifests().PrepareManifest(core::Background(), src_));
  ASSERT_TRUE(svc_->Runs().StartOrchestrator(core::Background(), src_));  // the page's manifest run
  ASSERT_TRUE(runEnded());

  const std::string agentID = svc_->Registration().GetCurrentAgentID();
  // The instruction requests the stand-in answered for this agent, and the
  // action of the last answer.
  auto gets = [&](std::string* lastAction) {
    size_t n = 0;
    core::Json state = srv_->State();
    for (const auto& h : state["instructions"]) {
      if (h["via"] != "get" || h["agent_id"] != agentID) continue;
      ++n;
      if (lastAction != nullptr) *lastAction = h["instruction"].value("action", "");
    }
    return n;
  };
  // The service processes the manifest first; polls answer "wait" until it hands out an extract.
  size_t before = 0, presignsBefore = 0;
  bool extract = false;
  auto until = std::chrono::steady_clock::now() + Deadline(30s);
  while (!extract && std::chrono::steady_clock::now() < until) {
    before = gets(nullptr);
    presignsBefore = runtime_->Named(kEventPresignSuccess).size();
    svc_->Feed().Poller()->FetchNow();
    std::string action;
    ASSERT_EQ(gets(&action), before + 1);
    extract = action == "extract";
    if (!extract) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(extract);
  ASSERT_TRUE(WaitFor([&] { return !runtime_->Named(kEventOrchestratorStarted).empty(); }, 30s));
  ASSERT_TRUE(runEnded());

  EXPECT_FALSE(runtime_->Named(agent::kEventExtractCompleted).empty());
  const size_t presigns = runtime_->Named(kEventPresignSuccess).size() - presignsBefore;
  EXPECT_GE(presigns, 1u);
  EXPECT_EQ(gets(nullptr) - before, 1 + presigns);
}

// The poll's answer stands for the start's registration check only for the
// agent it was polled for, and only while that registration holds.
TEST_F(OrchestratorControlTest, APolledStartIsRefusedForAnotherOrALostAgent) {
  pollInterval_ = kQuietPoller;
  start();
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  const std::string agentID = svc_->Registration().GetCurrentAgentID();
  serviceapi::AgentInstructionResponse manifest;
  manifest.action = "manifest";
  auto st = svc_->Runs().StartPolledOrchestrator(core::Background(), src_, {"agent-earlier", manifest});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "instruction was polled for agent agent-earlier, not the registered agent " + agentID);
  (void)svc_->Registration().Invalidate("test");
  st = svc_->Runs().StartPolledOrchestrator(core::Background(), src_, {agentID, manifest});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrAgentInvalidated));
  EXPECT_EQ(svc_->Runs().CurrentOrchestrator(), nullptr);
  EXPECT_TRUE(uploadsOf("manifest").empty());
}

TEST_F(OrchestratorControlTest, UploadURLsAndAgentList) {
  start();
  hookUp();
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()));
  auto url = svc_->UploadURLs().GetUploadURL(core::Background(), "log");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_NE(url->find("/storage/"), std::string::npos);
  auto named = svc_->UploadURLs().GetUploadURLWithFilename(core::Background(), "dms", "DRAWER1.cci");
  ASSERT_TRUE(named) << named.error().Message();
  auto presigned = runtime_->Named(kEventPresignSuccess);
  ASSERT_EQ(presigned.size(), 2u);
  EXPECT_EQ(presigned[0].arg, "log");
  EXPECT_EQ(presigned[1].arg, "dms");

  auto bad = svc_->UploadURLs().GetUploadURL(core::Background(), "archive");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "presign failed: status=400");

  auto agents = svc_->UploadURLs().ListAgents(core::Background());
  ASSERT_TRUE(agents) << agents.error().Message();
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0]["agent_id"], svc_->Registration().GetCurrentAgentID());
}

}  // namespace
}  // namespace orlank::hub
