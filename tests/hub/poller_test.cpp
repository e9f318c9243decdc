// The instruction poller's schedule, flags and hand-over, with a stand-in
// request function and intervals short enough to fire during the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hub/poller.h"
#include "core/timeutil.h"
#include "recorders.h"

namespace orlank::hub {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::WaitFor;

// Builds the successful form of a result, where the reply holds a status and a body. A failed
// request is the other form, made by assigning core::Fail to reply.
PollResult Answer(int status, std::string action) {
  http::Answer<serviceapi::AgentInstructionResponse> a;
  a.status = status;
  a.body.action = std::move(action);
  PollResult p;
  p.reply = std::move(a);
  return p;
}

// Stands in for the service client: counts requests, answers what the test
// says, and can hold a request until the test releases it.
class FakeFetch {
 public:
  // The returned function captures this object, so the fake must outlive each poller started with
  // it. The fixture ensures that: fetch is a member, while the tests keep their pollers in local
  // variables.
  InstructionFetchFn Fn() {
    return [this](const core::ContextPtr&, const std::string& agentID) {
      std::unique_lock lk(mu_);
      ++calls_;
      lastAgent_ = agentID;
      inRequest_ = true;
      cv_.notify_all();
      // Waiting releases mu_, so the test can still call Calls(), Hold() or Release() while a
      // request is held. The answer is read after the wait, so one set during the hold is the one
      // returned.
      cv_.wait(lk, [&] { return !hold_; });
      inRequest_ = false;
      return answer_;
    };
  }
  void SetAnswer(PollResult r) {
    std::lock_guard lk(mu_);
    answer_ = std::move(r);
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Dependable only while Hold() is in effect: without it inRequest_ may turn true and false again
  // before this thread looks. The limit turns a request that never comes into false instead of a
  // hang.
  bool WaitInRequest() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return inRequest_; });
  }
  int Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string LastAgent() const {
    std::lock_guard lk(mu_);
    return lastAgent_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  PollResult answer_ = Answer(200, "wait");
  int calls_ = 0;
  std::string lastAgent_;
  bool hold_ = false;
  bool inRequest_ = false;
};

class PollerTest : public ::testing::Test {
 protected:
  // A poller whose timer fires after `interval`.
  std::unique_ptr<InstructionPoller> Make(core::Duration interval) {
    return std::make_unique<InstructionPoller>(
        InstructionPoller::Options{.interval = interval, .emit = events.Emitter()});
  }
  void StartOn(InstructionPoller& p) {
    p.Start(ctx, fetch.Fn(), [this] { return AgentID(); },
            [this](const PollResult& r) {
              // mu guards agentID and results, which the poller's task and the test thread share.
              // The mark is made under the same lock as the push, so a test that sees Results()
              // grow also finds "handler" among the events.
              std::lock_guard lk(mu);
              results.push_back(r);
              events.Mark("handler");
            });
  }
  std::string AgentID() {
    std::lock_guard lk(mu);
    return agentID;
  }
  size_t Results() {
    std::lock_guard lk(mu);
    return results.size();
  }
  void TearDown() override { cancel(); }

  core::ContextPtr ctx;
  core::CancelFunc cancel;
  EventRecorder events;
  FakeFetch fetch;
  std::mutex mu;
  std::string agentID = "agent-1";
  std::vector<PollResult> results;

 public:
  PollerTest() { std::tie(ctx, cancel) = core::WithCancel(core::Background()); }
};

TEST_F(PollerTest, StartSchedulesOneIntervalAheadWithoutRequesting) {
  auto p = Make(1h);
  auto before = core::WallNow();
  StartOn(*p);
  auto after = core::WallNow();

  auto scheduled = events.Named("gi:scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  int64_t at = scheduled[0].arg.get<int64_t>();
  // The exact start time is unknown but lies between before and after, so the announced time must
  // lie between those two plus an hour.
  EXPECT_GE(at, core::UnixMillis(before + 1h));
  EXPECT_LE(at, core::UnixMillis(after + 1h));
  EXPECT_EQ(at, core::UnixMillis(p->NextFire()));
  EXPECT_EQ(fetch.Calls(), 0);
  EXPECT_EQ(events.Count("gi:sent"), 0u);
}

TEST_F(PollerTest, EachPollSendsStatusThenHandsOnThenReschedules) {
  auto p = Make(5ms);
  StartOn(*p);
  ASSERT_TRUE(WaitFor([&] { return Results() >= 3; }));
  p->Stop();

  EXPECT_EQ(fetch.LastAgent(), "agent-1");
  // Every request: "gi:sent" with the status, then the handler, then the
  // next schedule; the cycle is cut wherever Stop landed.
  auto names = events.Names();
  auto stopped = std::find(names.begin(), names.end(), "gi:stopped");
  ASSERT_NE(stopped, names.end());
  // A request in flight when Stop was called can still add "gi:sent" and "handler" after
  // "gi:stopped"; those would break the cycle check below.
  names.erase(stopped, names.end());
  // Seven names are two full cycles plus the third schedule: index 6 gives 6 % 3 = 0,
  // "gi:scheduled".
  ASSERT_GE(names.size(), 7u);
  const std::string cycle[] = {"gi:scheduled", "gi:sent", "handler"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], cycle[i % 3]) << "at " << i;
  for (const auto& e : events.Named("gi:sent")) EXPECT_EQ(e.arg, 200);
}

TEST_F(PollerTest, EmptyAgentIDReschedulesWithoutRequest) {
  {
    std::lock_guard lk(mu);
    agentID.clear();
  }
  auto p = Make(5ms);
  StartOn(*p);
  // The first schedule comes from Start, so three of them mean the timer fired at least twice and
  // found no agent ID.
  ASSERT_TRUE(WaitFor([&] { return events.Count("gi:scheduled") >= 3; }));
  p->Stop();
  EXPECT_EQ(fetch.Calls(), 0);
  EXPECT_EQ(events.Count("gi:sent"), 0u);
  EXPECT_EQ(Results(), 0u);
}

TEST_F(PollerTest, TransportErrorSendsZeroHandsTheErrorOnAndKeepsPolling) {
  PollResult failed;
  failed.reply = core::Fail("dial tcp: connection refused");
  fetch.SetAnswer(failed);
  auto p = Make(5ms);
  StartOn(*p);
  ASSERT_TRUE(WaitFor([&] { return Results() >= 2; }));
  p->Stop();

  auto sent = events.Named("gi:sent");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].arg, 0);
  // Stop does not wait for a request in flight, so the handler may still be appending to results.
  std::lock_guard lk(mu);
  ASSERT_FALSE(results[0].reply.has_value());
  EXPECT_EQ(results[0].reply.error().Message(), "dial tcp: connection refused");
}

TEST_F(PollerTest, ScheduleIsAnnouncedOnlyWhileScheduled) {
  auto p = Make(1h);
  p->EmitCurrentSchedule();  // never started
  EXPECT_TRUE(events.All().empty());

  StartOn(*p);
  events.Clear();
  p->EmitCurrentSchedule();
  auto again = events.Named("gi:scheduled");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].arg.get<int64_t>(), core::UnixMillis(p->NextFire()));

  p->Pause();
  p->EmitCurrentSchedule();
  p->Resume();
  p->Stop();
  p->EmitCurrentSchedule();
  // The first "gi:scheduled" is the repeat asked for above and the second comes from Resume. The
  // calls made while paused and after Stop add nothing.
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"gi:scheduled", "gi:paused", "gi:resumed",
                                                        "gi:scheduled", "gi:stopped"}));
  EXPECT_EQ(p->NextFire(), core::WallTime{});
}

TEST_F(PollerTest, PausedPollerDoesNotFireUntilResumed) {
  auto p = Make(5ms);
  StartOn(*p);
  p->Pause();
  // Read after Pause, because the 5ms timer may already have fired since the start.
  int callsAtPause = fetch.Calls();
  // Several intervals pass with no request.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fetch.Calls(), callsAtPause);
  p->Resume();
  ASSERT_TRUE(WaitFor([&] { return fetch.Calls() > callsAtPause; }));
  p->Stop();
}

TEST_F(PollerTest, ResumeAfterStopPollsAgain) {
  auto p = Make(5ms);
  StartOn(*p);
  p->Stop();
  int callsAtStop = fetch.Calls();
  p->Resume();
  // Asks for two more requests, not one: from 0 calls at the stop it waits for 2. That shows the
  // resumed poller also reschedules itself, using the functions given to the earlier Start.
  ASSERT_TRUE(WaitFor([&] { return fetch.Calls() > callsAtStop + 1; }));
  p->Stop();
  auto names = events.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "gi:resumed"), names.end());
}

TEST_F(PollerTest, FetchNowWhilePausedRequestsOnceAndSchedulesNothing) {
  auto p = Make(1h);
  StartOn(*p);
  p->Pause();
  events.Clear();

  // FetchNow returns after the request and the handler have run, so the checks need no waiting.
  // The one-hour interval keeps the timer from adding a request.
  p->FetchNow();
  EXPECT_EQ(fetch.Calls(), 1);
  EXPECT_EQ(Results(), 1u);
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"gi:sent", "handler"}));
  EXPECT_EQ(p->NextFire(), core::WallTime{});
}

TEST_F(PollerTest, FetchNowNeedsAStartAndAnAgentID) {
  auto p = Make(1h);
  p->FetchNow();
  EXPECT_EQ(fetch.Calls(), 0);

  StartOn(*p);
  {
    // Cleared after the start, so the poller has to ask for the ID again at the time of the fetch
    // rather than keep an earlier one.
    std::lock_guard lk(mu);
    agentID.clear();
  }
  p->FetchNow();
  EXPECT_EQ(fetch.Calls(), 0);
  EXPECT_EQ(events.Count("gi:sent"), 0u);
}

TEST_F(PollerTest, StopDuringRequestStillHandsOnButSchedulesNothing) {
  // Set before the start so that the very first request is caught.
  fetch.Hold();
  auto p = Make(5ms);
  StartOn(*p);
  ASSERT_TRUE(fetch.WaitInRequest());
  p->Stop();
  // Drops the schedule and stop events, leaving just what the held request adds. This has to come
  // before Release, or its "gi:sent" could be cleared too.
  events.Clear();
  fetch.Release();

  ASSERT_TRUE(WaitFor([&] { return Results() == 1; }));
  // The handler ran; give the timer task the moment it needs to finish.
  ASSERT_TRUE(WaitFor([&] { return events.Count("handler") == 1; }));
  p.reset();  // joins the timer's task
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"gi:sent", "handler"}));
  EXPECT_EQ(fetch.Calls(), 1);
}

TEST_F(PollerTest, RestartMovesTheNextRequestAnIntervalAhead) {
  auto p = Make(1h);
  StartOn(*p);
  auto first = p->NextFire();
  // Puts the second start measurably later, since the check below is strict.
  std::this_thread::sleep_for(2ms);
  StartOn(*p);
  EXPECT_GT(p->NextFire(), first);
  EXPECT_EQ(events.Count("gi:scheduled"), 2u);
}

TEST_F(PollerTest, EventsAreSkippedOnceTheContextEnds) {
  auto p = Make(1h);
  StartOn(*p);
  cancel();
  events.Clear();
  p->EmitCurrentSchedule();
  p->Pause();
  p->Resume();
  // The recorder ignores the context it is handed and would record any event, so an empty list
  // means the emitter was not called at all.
  EXPECT_TRUE(events.All().empty());
}

}  // namespace
}  // namespace orlank::hub
