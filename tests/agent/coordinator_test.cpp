// The coordinator's chains of instructions, with scripted pipelines and a
// clock that records the back-off instead of waiting it out.
#include "agent/coordinator.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "agent/fakes.h"
#include "agent/instruction_client.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

using namespace std::chrono_literals;
using testing::instr;

// One object plays both pipelines, and make() passes the same pointer for each role. The two Run
// overloads are told apart by their last parameter: a depth for a manifest, the whole instruction
// for an extract. Each call is recorded before its scripted answer is handed out, so a run that
// ends in a scripted error still counts.
struct ScriptedPipelines : ManifestRunner, ExtractPipeline {
  NextInstruction Run(const core::ContextPtr&, const std::string&, const std::string&, const std::string&,
                      int64_t depth) override {
    manifestDepths.push_back(depth);
    return next(manifestAnswers);
  }
  NextInstruction Run(const core::ContextPtr&, const std::string&, const std::string&,
                      const Instruction& in) override {
    extracts.push_back(in);
    return next(extractAnswers);
  }
  // An empty queue gives a successful result with no instruction in it, which is not an error: the
  // coordinator takes it as the end of the chain. A script of three answers therefore allows four
  // runs, the last one ending the test.
  static NextInstruction next(std::deque<NextInstruction>& q) {
    if (q.empty()) return std::optional<Instruction>();
    // Copied out before the pop, since pop_front destroys the element the front reference points
    // to.
    auto r = q.front();
    q.pop_front();
    return r;
  }
  std::deque<NextInstruction> manifestAnswers, extractAnswers;
  std::vector<int64_t> manifestDepths;
  std::vector<Instruction> extracts;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  // Takes the fixture's service and pipelines as they are at the time of the call, so a test that
  // swaps svc_ or pipes_ must do so before calling make(). The clock's function replaces the real
  // sleep, so back-offs show up in clock_.Waits().
  std::unique_ptr<AgentCoordinator> make(core::ContextPtr ctx = core::Background()) {
    CoordinatorOptions o;
    o.sleep = clock_.Func();
    return NewCoordinator(ctx, "agent-1", "tenant-1", "/src", svc_, pipes_, pipes_, o);
  }
  // Appends to the queue of fetch answers and does not replace it. A test that runs more than one
  // coordinator has to clear the queue itself.
  void initial(Instruction in) { svc_->getAnswers.push_back({std::move(in)}); }

  testing::Capture cap_;
  testing::RecordingClock clock_;
  std::shared_ptr<testing::FakeService> svc_ = std::make_shared<testing::FakeService>();
  std::shared_ptr<ScriptedPipelines> pipes_ = std::make_shared<ScriptedPipelines>();
};

TEST_F(CoordinatorTest, RefusesBeforeFetching) {
  struct Case {
    std::shared_ptr<InstructionClient> client;
    std::string agent, tenant;
    // False passes null for both pipelines at once; the case does not cover one of them being
    // missing alone.
    bool pipelines;
    std::string want;
  };
  auto svc = std::make_shared<testing::FakeService>();
  std::vector<Case> cases = {
      {nullptr, "a", "t", true, "coordinator: client is nil"},
      {svc, "", "t", true, "coordinator: agentID is required"},
      {svc, "a", "", true, "coordinator: tenantID is required"},
      {svc, "a", "t", false, "coordinator: pipelines not initialized"},
  };
  for (const auto& c : cases) {
    // Built directly and not through make(), because each case needs its own client, ids and
    // pipelines.
    AgentCoordinator co(core::Background(), c.agent, c.tenant, "/src", c.client, c.pipelines ? pipes_ : nullptr,
                        c.pipelines ? pipes_ : nullptr);
    auto st = co.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // The state is still empty and not "boot", so a refused start never sets the state machine
    // going.
    EXPECT_EQ(co.State(), "");
  }
  // One check after the loop is enough, because the cases that have a client share this service.
  EXPECT_TRUE(svc->gets.empty());
}

TEST_F(CoordinatorTest, WaitEndsTheRunWithOneTransitionLine) {
  initial(instr("wait"));
  auto co = make();
  ASSERT_TRUE(co->Start());
  EXPECT_EQ(co->State(), "waiting");
  EXPECT_EQ(cap_.LinesWith("[FSM] transition"), 1u);
  EXPECT_EQ(cap_.LinesWith("from=boot trigger=instr_wait to=waiting"), 1u);
  EXPECT_TRUE(pipes_->manifestDepths.empty());
  EXPECT_TRUE(pipes_->extracts.empty());
}

TEST_F(CoordinatorTest, ManifestHandingBackNothingEndsInWaiting) {
  Instruction in = instr("manifest");
  in.intermediaryDepth = 2;
  initial(in);
  auto co = make();
  ASSERT_TRUE(co->Start());
  EXPECT_EQ(co->State(), "waiting");
  // The depth in the instruction reaches the pipeline unchanged. With no answer scripted, the
  // pipeline returns no instruction and the run ends.
  EXPECT_EQ(pipes_->manifestDepths, std::vector<int64_t>{2});
  // manifest_finished is not logged; only the instruction's trigger is.
  EXPECT_EQ(cap_.LinesWith("[FSM] transition"), 1u);
}

TEST_F(CoordinatorTest, ASecondManifestInOneRunIsRefused) {
  initial(instr("manifest"));
  pipes_->manifestAnswers.push_back(std::optional<Instruction>(instr("manifest")));
  auto co = make();
  auto st = co->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDuplicateManifest));
  EXPECT_EQ(st.error().Message(), "duplicate manifest not allowed");
  EXPECT_EQ(co->State(), "error");
  // The second manifest is refused before the pipeline is called, so just the first one's depth is
  // recorded.
  EXPECT_EQ(pipes_->manifestDepths.size(), 1u);
  // The error transition starts from "waiting" and not from a manifest state: the first manifest
  // had already finished when the second was looked at.
  EXPECT_EQ(cap_.LinesWith("from=waiting trigger=error to=error"), 1u);
}

TEST_F(CoordinatorTest, ManifestThenExtractThenWait) {
  initial(instr("manifest"));
  pipes_->manifestAnswers.push_back(std::optional<Instruction>(instr("extract", "c1", 3)));
  pipes_->extractAnswers.push_back(std::optional<Instruction>(instr("wait")));
  auto co = make();
  ASSERT_TRUE(co->Start());
  EXPECT_EQ(co->State(), "waiting");
  // An ASSERT, because the next line indexes the vector and must not run on an empty one.
  ASSERT_EQ(pipes_->extracts.size(), 1u);
  EXPECT_EQ(pipes_->extracts[0].extract->id, "c1");
  EXPECT_TRUE(clock_.Waits().empty());
}

// A run the poller started is handed its instruction: the service is not
// asked again, and what runs is what was handed, not the service's answer
// of the moment (scripted here to differ).
TEST_F(CoordinatorTest, AHandedInstructionRunsWithoutAFetch) {
  Instruction manifest = instr("manifest");
  manifest.intermediaryDepth = 3;
  initial(instr("extract", "other", 1));
  // Declared before the coordinator, whose callback holds a reference to it.
  int activity = 0;
  auto co = make();
  co->SetOnActivity([&] { ++activity; });
  ASSERT_TRUE(co->Start(manifest));
  EXPECT_TRUE(svc_->gets.empty());
  EXPECT_EQ(pipes_->manifestDepths, std::vector<int64_t>{3});
  EXPECT_TRUE(pipes_->extracts.empty());
  // Taking over a handed instruction counts as activity just as work from the service would.
  // Compare the failed fetch below, where the count stays at 0.
  EXPECT_EQ(activity, 1);

  // The second half does the same for an extract, with a new coordinator. The fetch answer "other"
  // is still queued, so seeing "c1" run proves that the handed instruction was used.
  pipes_->extractAnswers.push_back(std::optional<Instruction>(instr("wait")));
  auto again = make();
  ASSERT_TRUE(again->Start(instr("extract", "c1", 3)));
  EXPECT_TRUE(svc_->gets.empty());
  ASSERT_EQ(pipes_->extracts.size(), 1u);
  EXPECT_EQ(pipes_->extracts[0].extract->id, "c1");
  EXPECT_EQ(again->State(), "waiting");
}

TEST_F(CoordinatorTest, TheSameExtractAgainBacksOffTwoThenFourSeconds) {
  initial(instr("extract", "c1", 3));
  // Traced: c1 runs at once, comes back and runs after 2s, comes back again and runs after 4s,
  // then "wait" ends the chain. That makes three runs and two recorded waits.
  pipes_->extractAnswers = {std::optional<Instruction>(instr("extract", "c1", 3)),
                            std::optional<Instruction>(instr("extract", "c1", 3)),
                            std::optional<Instruction>(instr("wait"))};
  auto co = make();
  ASSERT_TRUE(co->Start());
  EXPECT_EQ(pipes_->extracts.size(), 3u);
  EXPECT_EQ(clock_.Waits(), (std::vector<core::Duration>{2s, 4s}));
  EXPECT_EQ(cap_.LinesWith("backing off before retry"), 2u);
  EXPECT_EQ(cap_.LinesWith("extract=c1 delay=2s"), 1u);
}

TEST_F(CoordinatorTest, AlternatingExtractsDoNotWait) {
  initial(instr("extract", "c1", 3));
  // The back-off counts consecutive repeats only. In c1, c2, c1, c2 the key changes each time, so
  // the count starts over and no run is delayed, although both extracts come up twice.
  pipes_->extractAnswers = {std::optional<Instruction>(instr("extract", "c2", 1)),
                            std::optional<Instruction>(instr("extract", "c1", 3)),
                            std::optional<Instruction>(instr("extract", "c2", 1))};
  auto co = make();
  ASSERT_TRUE(co->Start());
  EXPECT_EQ(pipes_->extracts.size(), 4u);
  EXPECT_TRUE(clock_.Waits().empty());
}

TEST_F(CoordinatorTest, CancellationDuringABackOffEndsTheRunWithoutTheExtract) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  initial(instr("extract", "c1", 3));
  pipes_->extractAnswers = {std::optional<Instruction>(instr("extract", "c1", 3))};
  clock_.onWait = cancel;  // the stop arrives while the coordinator waits
  auto co = make(ctx);
  auto st = co->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kCanceled));
  // The first c1 ran without a wait. The second was still in its back-off when the cancel came, so
  // it never reached the pipeline.
  EXPECT_EQ(pipes_->extracts.size(), 1u);
}

TEST_F(CoordinatorTest, TheRealWaitEndsAtOnceWhenTheRunIsCancelled) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  ConsecutiveBackoff b(std::chrono::hours(1), std::chrono::hours(1));  // the real clock
  // The first wait for a key is zero and returns at once. This call is needed so that the next
  // one, with the same key, really blocks.
  EXPECT_EQ(b.Wait(ctx, "k"), core::Duration::zero());
  // The cancel may land before or during the wait below; the test holds either way. The
  // init-capture copies the cancel function because C++17 does not let a lambda capture a
  // structured binding by name.
  std::thread stopper([c = cancel] { c(); });
  auto waited = b.Wait(ctx, "k");  // would be two hours
  stopper.join();
  // A loose bound, so that a slow machine does not fail the test, yet far below the hour-scale
  // delay.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(CoordinatorTest, UnregisterAndCompleteEndTheRunInComplete) {
  for (std::string action : {"unregister", "complete"}) {
    // Leaves this round's action as the sole fetch answer, whatever the round before left in the
    // queue.
    svc_->getAnswers.clear();
    initial(instr(action));
    auto co = make();
    ASSERT_TRUE(co->Start()) << action;
    EXPECT_EQ(co->State(), "complete") << action;
  }
  EXPECT_TRUE(pipes_->manifestDepths.empty());
  // Neither action is answered with a PATCH; the run just ends.
  EXPECT_TRUE(svc_->Patches().empty());
}

// A malformed instruction is answered with PATCH "error" naming the field,
// and the run goes on with the service's answer to it.
TEST_F(CoordinatorTest, AMalformedInstructionIsToldToTheServiceAndTheRunGoesOn) {
  // The mark is what Is() looks for. A fetch error without it, such as "connection refused"
  // further down, ends the run instead of being answered with a PATCH.
  const core::Error undecodable =
      core::Error("malformed instruction: json: cannot decode answer: type must be string, but is number (key extract.id)")
          .Marked(kErrMalformedInstruction);
  struct Case {
    const char* name;
    std::function<void(testing::FakeService&, ScriptedPipelines&)> script;
    std::string message;
    // Pipeline runs that happen before the malformed instruction turns up; the follow-up extract
    // c2 is not included.
    size_t extracts;
  };
  const std::vector<Case> cases = {
      {"unknown action",
       [](auto& svc, auto&) { svc.getAnswers.push_back({instr("reboot")}); },
       "malformed instruction: unknown action \"reboot\" (key action)", 0},
      {"no action",
       [](auto& svc, auto&) { svc.getAnswers.push_back({instr("")}); },
       "malformed instruction: no action (key action)", 0},
      {"first fetch undecodable",
       [&](auto& svc, auto&) { svc.getAnswers.push_back({core::Fail(undecodable)}); },
       undecodable.Message(), 0},
      {"answer to a pipeline's PATCH undecodable",
       [&](auto& svc, auto& pipes) {
         svc.getAnswers.push_back({instr("extract", "c1", 1)});
         pipes.extractAnswers = {core::Fail(undecodable)};
       },
       undecodable.Message(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, set before make() copies the pointers, so that answers and counts
    // do not carry over.
    svc_ = std::make_shared<testing::FakeService>();
    pipes_ = std::make_shared<ScriptedPipelines>();
    // A capture of its own for each case, so the counts of one below are per case and not a
    // running total.
    testing::Capture cap;
    c.script(*svc_, *pipes_);
    // The service answers the error PATCH with the next piece of work.
    svc_->patchAnswers.push_back({instr("extract", "c2", 4)});
    auto co = make();
    auto st = co->Start();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(co->State(), "waiting");
    ASSERT_EQ(svc_->Patches().size(), 1u);
    EXPECT_EQ(svc_->Patches()[0], (serviceapi::PatchAgentRequest{"error", c.message, ""}));
    // The extra one is c2, which the service gave in answer to the PATCH. The last case expects 1
    // + 1 = 2 runs, the others 0 + 1 = 1.
    ASSERT_EQ(pipes_->extracts.size(), c.extracts + 1);
    EXPECT_EQ(pipes_->extracts.back().extract->id, "c2");
    auto errs = cap.Named(shellutil::kEventAgentError);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].arg, c.message);
    EXPECT_EQ(cap.LinesWith("malformed instruction"), 1u);
  }
}

TEST_F(CoordinatorTest, AMalformedAnswerToTheErrorPatchEndsTheRunInError) {
  initial(instr("reboot"));
  svc_->patchAnswers.push_back({core::Fail(core::Error("malformed instruction: number 1.5 is not an integer (key extract.files)")
                                    .Marked(kErrMalformedInstruction))});
  auto co = make();
  auto st = co->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrMalformedInstruction));
  EXPECT_EQ(co->State(), "error");
  // Just one PATCH: a malformed answer to the error report is not reported in turn, so the two
  // sides cannot go on trading errors.
  EXPECT_EQ(svc_->PatchStatuses(), std::vector<std::string>{"error"});
  EXPECT_TRUE(pipes_->extracts.empty());
}

TEST_F(CoordinatorTest, AFailedErrorPatchForAMalformedInstructionEndsTheRunQuietly) {
  initial(instr("reboot"));
  svc_->patchAnswers.push_back({core::Fail(core::Error("connection refused"))});
  auto co = make();
  ASSERT_TRUE(co->Start());
  // Start succeeds and the state stays where it was, since no valid instruction ever moved the
  // machine. The failed report shows in the log line checked next.
  EXPECT_EQ(co->State(), "boot");
  EXPECT_EQ(cap_.LinesWith("failed to report failure to the service"), 1u);
}

TEST_F(CoordinatorTest, ExtractWithoutRecordStillReachesThePipeline) {
  initial(instr("extract"));
  // The same instruction comes back once, so the second run waits 2s; the queue is then empty and
  // the chain ends.
  pipes_->extractAnswers = {std::optional<Instruction>(instr("extract"))};
  auto co = make();
  ASSERT_TRUE(co->Start());
  EXPECT_EQ(pipes_->extracts.size(), 2u);
  EXPECT_EQ(clock_.Waits(), (std::vector<core::Duration>{2s}));  // the empty key repeated
}

TEST_F(CoordinatorTest, PipelineErrorEndsTheRunInError) {
  initial(instr("extract", "c1", 3));
  pipes_->extractAnswers = {core::Fail("zip error")};
  auto co = make();
  auto st = co->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "zip error");
  EXPECT_EQ(co->State(), "error");
}

TEST_F(CoordinatorTest, NoInstructionAndNoErrorLeavesTheMachineInError) {
  svc_->getAnswers.push_back({});
  auto co = make();
  ASSERT_TRUE(co->Start());
  // Start returns success here, so its result alone does not tell a caller how the run ended; the
  // state does. An empty answer from a pipeline, by contrast, ends in "waiting".
  EXPECT_EQ(co->State(), "error");
}

TEST_F(CoordinatorTest, FailedFetchIsReportedAndEndsTheRun) {
  svc_->getAnswers.push_back({core::Fail(core::Error("connection refused"))});
  int activity = 0;
  auto co = make();
  co->SetOnActivity([&] { ++activity; });
  auto st = co->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connection refused");
  EXPECT_EQ(co->State(), "error");
  EXPECT_EQ(activity, 0);
  auto errs = cap_.Named(shellutil::kEventAgentError);
  ASSERT_EQ(errs.size(), 1u);
  // The event carries a prefix that the returned error does not have.
  EXPECT_EQ(errs[0].arg, "instruction error: connection refused");
  EXPECT_EQ(cap_.LinesWith("failed to fetch initial instruction"), 1u);
}

TEST(ConsecutiveBackoffTest, DoublesUpToTheCapAndStartsAfreshForAnotherKey) {
  testing::RecordingClock clock;
  ConsecutiveBackoff b(30s, 1s, clock.Func());
  auto ctx = core::Background();
  std::vector<core::Duration> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.Wait(ctx, "x"));
  // The first call is free, then the 1s base doubles with each repeat: 2, 4, 8, 16. The next step
  // would be 32s, which the 30s cap cuts, and it stays there.
  EXPECT_EQ(got, (std::vector<core::Duration>{0s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // A new key starts again at zero, however long the waits for "x" had become.
  EXPECT_EQ(b.Wait(ctx, "y"), 0s);
  EXPECT_EQ(b.Wait(ctx, "y"), 2s);
  // A million doublings would overflow any integer type, so the cap has to take effect before the
  // full power is worked out.
  EXPECT_EQ(CappedDoubling(1s, 1'000'000, 30s), 30s);
}

}  // namespace
}  // namespace orlank::agent
