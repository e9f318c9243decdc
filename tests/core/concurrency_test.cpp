// Contexts, channels, timers and task groups. These run under the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/task_group.h"
#include "core/task_runner.h"
#include "core/timer.h"

namespace orlank::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesDownTheTreeOnly) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err()->Is(kCanceled));
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());

  cancelParent();
  EXPECT_TRUE(sibling->Done());
  cancelParent();  // idempotent
  EXPECT_FALSE(Background()->Done());
}

TEST(ContextTest, DeadlineExpiresAndIsInherited) {
  auto [distant, cancelDistant] = WithTimeout(Background(), 1h);
  EXPECT_FALSE(distant->Done());
  EXPECT_FALSE(distant->Err());
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child->Deadline(), ctx->Deadline()) << "a child never outlives its parent's deadline";
  EXPECT_TRUE(child->WaitUntil(Clock::now() + 10s));
  EXPECT_TRUE(child->Err()->Is(kDeadlineExceeded));
  EXPECT_TRUE(ctx->Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, DerivingFromADoneContextIsDoneAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child->Done());
  auto [expired, c3] = WithTimeout(Background(), -1s);
  EXPECT_TRUE(expired->Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, SleepForIsInterruptedByCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(SleepFor(ctx, 1h));
  t.join();
  EXPECT_TRUE(SleepFor(nullptr, 1ms));
  EXPECT_TRUE(SleepFor(Background(), 1ms));
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran{0}, removed{0};
  ctx->OnDone([&] { ++ran; });
  uint64_t id = ctx->OnDone([&] { ++removed; });
  ctx->RemoveCallback(id);
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  ctx->OnDone([&] { ++ran; });  // already done: runs at once
  EXPECT_EQ(ran.load(), 2);
}

TEST(ChannelTest, TrySendDropsOverflowAndCloseDrains) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(*ch.Recv(Background()), 1);
  EXPECT_EQ(*ch.Recv(Background()), 2);
  auto end = ch.Recv(Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kChannelClosed));
}

TEST(ChannelTest, BlockingCallsHonourTheirContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));

  ASSERT_TRUE(ch.Send(Background(), 1));
  auto [ctx2, cancel2] = WithCancel(Background());
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto s = ch.Send(ctx2, 2);  // full: waits until cancelled
  t.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kCanceled));
}

TEST(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(8);
  TaskGroup producers;
  constexpr int kPerProducer = 500;
  for (int p = 0; p < 4; ++p) {
    producers.Go([&ch] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(Background(), 1));
    });
  }
  int sum = 0;
  for (int i = 0; i < 4 * kPerProducer; ++i) sum += *ch.Recv(Background());
  producers.Wait();
  EXPECT_EQ(sum, 4 * kPerProducer);
}

// Several runners on a pool smaller than their number: each runs its tasks
// one at a time, in post order, and a throwing task does not end its sequence.
TEST(SequencedTaskRunnerTest, RunsEachSequenceOneAtATimeInPostOrder) {
  constexpr int kRunners = 6, kTasks = 2000;
  ThreadPool pool(3);
  struct Track {
    std::atomic<int> active{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> notCurrent{0};
    std::vector<int> seen;  // written by the runner's tasks only
  };
  std::vector<Track> tracks(kRunners);
  {
    std::vector<std::unique_ptr<SequencedTaskRunner>> runners;
    for (int r = 0; r < kRunners; ++r) {
      runners.push_back(std::make_unique<SequencedTaskRunner>("test", pool));
    }
    for (int i = 0; i < kTasks; ++i) {
      for (int r = 0; r < kRunners; ++r) {
        SequencedTaskRunner* runner = runners[r].get();
        Track* t = &tracks[r];
        if (i == kTasks / 2) runner->Post([] { throw std::runtime_error("boom"); });
        runner->Post([t, i, runner] {
          if (++t->active > 1) ++t->overlaps;
          if (!runner->RunsTasksInCurrentSequence()) ++t->notCurrent;
          t->seen.push_back(i);
          --t->active;
        });
      }
    }
    EXPECT_FALSE(runners[0]->RunsTasksInCurrentSequence());
    for (auto& r : runners) r->Shutdown(SequencedTaskRunner::ShutdownMode::kDrain);
    EXPECT_FALSE(runners[0]->Post([] {})) << "a shut-down runner refuses tasks";
  }
  EXPECT_LE(pool.Threads(), 3u);
  for (const auto& t : tracks) {
    EXPECT_EQ(t.overlaps.load(), 0);
    EXPECT_EQ(t.notCurrent.load(), 0);
    ASSERT_EQ(t.seen.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(t.seen[i], i);
  }
}

// A task blocks; three more wait behind it. Drain runs them all, Discard
// drops them, and both wait for the running one.
TEST(SequencedTaskRunnerTest, ShutdownDrainsOrDiscardsTheQueuedTasks) {
  using Mode = SequencedTaskRunner::ShutdownMode;
  struct Case {
    Mode mode;
    int ran;
  };
  for (const Case& c : {Case{Mode::kDrain, 4}, Case{Mode::kDiscard, 1}}) {
    SequencedTaskRunner runner;
    std::promise<void> started, release;
    std::atomic<int> ran{0};
    runner.Post([&] {
      started.set_value();
      release.get_future().wait();
      ++ran;
    });
    for (int i = 0; i < 3; ++i) runner.Post([&] { ++ran; });
    started.get_future().wait();
    auto shutdown = std::async(std::launch::async, [&] { runner.Shutdown(c.mode); });
    EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout)
        << "Shutdown waits for the running task";
    release.set_value();
    shutdown.get();
    EXPECT_EQ(ran.load(), c.ran);
    EXPECT_EQ(runner.Pending(), 0u);
  }
}

TEST(SequencedTaskRunnerTest, RunnerMayBeDestroyedFromItsOwnTask) {
  for (int i = 0; i < 50; ++i) {
    // Held by the task too: TrySend may still be notifying when Recv returns.
    auto done = std::make_shared<Channel<int>>(1);
    auto* runner = new SequencedTaskRunner();
    runner->Post([done, runner] {
      delete runner;  // must not wait for this very task
      done->TrySend(1);
    });
    ASSERT_TRUE(done->Recv(Background()));
  }
}

// Sequences blocked in long tasks (a poll's request) hold one worker each; a
// pool with a worker to spare still serves another sequence meanwhile.
TEST(SequencedTaskRunnerTest, BlockedSequencesDoNotStarveAnother) {
  ThreadPool pool(4);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::vector<std::unique_ptr<SequencedTaskRunner>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<SequencedTaskRunner>("blocked", pool));
    blocked.back()->Post([gate] { gate.wait(); });
  }
  SequencedTaskRunner other("other", pool);
  Channel<int> done(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    other.Post([&] {
      if (++ran == 100) done.TrySend(1);
    });
  }
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_TRUE(done.Recv(ctx)) << "the free worker never ran the other sequence";
  other.Shutdown(SequencedTaskRunner::ShutdownMode::kDrain);  // its last TrySend has returned
  release.set_value();
  for (auto& b : blocked) b->Shutdown(SequencedTaskRunner::ShutdownMode::kDrain);
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(TimerTest, ResetStopAndFire) {
  std::atomic<int> fired{0};
  Channel<int> done(4);
  Timer t([&] {
    ++fired;
    done.TrySend(1);
  });
  EXPECT_FALSE(t.Reset(1h));
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Stop()) << "stopping an armed timer prevents its firing";
  EXPECT_FALSE(t.Stop());
  EXPECT_TRUE(t.Reset(1h) == false);
  EXPECT_TRUE(t.Reset(1ms)) << "re-arming reports the earlier arming";
  ASSERT_TRUE(done.Recv(Background()));
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(t.Stop()) << "a fired timer has nothing to stop";
  EXPECT_EQ(fired.load(), 1);
}

TEST(TimerTest, CallbackMayReArmItself) {
  std::atomic<int> fired{0};
  Channel<int> done(1);
  Timer* self = nullptr;
  Timer t([&] {
    if (++fired < 3) {
      self->Reset(1ms);
    } else {
      done.TrySend(1);
    }
  });
  self = &t;
  t.Reset(1ms);
  ASSERT_TRUE(done.Recv(Background()));
  EXPECT_EQ(fired.load(), 3);
}

// A timer destroyed right as it comes due: the scheduler may already have
// taken the firing off its queue. Under the sanitizer presets a firing that
// reached the destroyed timer shows as a use after free or a race.
TEST(TimerTest, DestroyedWhileDueIsSafe) {
  std::atomic<int> fired{0};
  for (int i = 0; i < 2000; ++i) {
    auto t = std::make_unique<Timer>([&] { ++fired; });
    t->Reset(std::chrono::microseconds(i % 3));
    t.reset();
  }
  EXPECT_LE(fired.load(), 2000);
}

// A callback may destroy its own timer (an owner that lets go of itself when
// its work is done). The task that ran the callback must not touch the timer
// afterwards; under the asan preset that shows as a use after free.
TEST(TimerTest, CallbackMayDestroyItsOwnTimer) {
  for (int i = 0; i < 50; ++i) {
    auto done = std::make_shared<Channel<int>>(1);
    Timer* t = nullptr;
    t = new Timer([&t, done] {
      delete t;
      done->TrySend(1);
    });
    t->Reset(std::chrono::microseconds(i % 3));
    ASSERT_TRUE(done->Recv(Background()));
  }
}

TEST(TickerTest, TicksUntilContextEnds) {
  Ticker ticker(1ms);
  auto [ctx, cancel] = WithCancel(Background());
  int ticks = 0;
  while (ticker.Wait(ctx)) {
    if (++ticks == 3) cancel();
  }
  EXPECT_EQ(ticks, 3);
  ticker.Stop();
  EXPECT_FALSE(ticker.Wait(Background()));
}

// A loop asleep for an hour-long period ends as soon as it is told to, by
// Stop or by its context, and a ticker stopped before the wait never waits.
TEST(TickerTest, StopAndCancelWakeASleepingWait) {
  for (const bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "Stop" : "context");
    auto ticker = std::make_unique<Ticker>(1h);
    auto [ctx, cancel] = WithCancel(Background());
    Channel<int> entered(1), returned(1);
    TaskGroup g;
    g.Go([&] {
      entered.TrySend(1);
      returned.TrySend(ticker->Wait(ctx) ? 1 : 0);
    });
    ASSERT_TRUE(entered.Recv(Background()));
    if (byStop) {
      ticker->Stop();
    } else {
      cancel();
    }
    auto [limit, release] = WithTimeout(Background(), 60s);
    auto r = returned.Recv(limit);
    release();
    ASSERT_TRUE(r.has_value()) << "Wait slept on";
    EXPECT_EQ(*r, 0);
    g.Wait();
    ticker.reset();  // at once: no wake-up may still be under way
  }
  Ticker stopped(1h);
  stopped.Stop();
  EXPECT_FALSE(stopped.Wait(nullptr));
  stopped.Reset(1ms);
  EXPECT_TRUE(stopped.Wait(nullptr));
}

TEST(TaskGroupTest, WaitFinishedWaitsForEveryTaskWithoutJoining) {
  TaskGroup g;
  EXPECT_TRUE(g.WaitFinished());
  Channel<int> release(1);
  for (int i = 0; i < 3; ++i) g.Go([&] { (void)release.Recv(Background()); });
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(g.WaitFinished(ctx));  // still running
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&] { woke += g.WaitFinished() ? 1 : 0; });
  release.Close();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroupTest, WaitJoinsNestedTasksAndSurvivesThrows) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 20; ++i) {
      g.Go([&] {
        ++ran;
        g.Go([&] { ++ran; });
      });
    }
    g.Go([] { throw std::runtime_error("boom"); }, "thrower");
    g.Wait();
    EXPECT_EQ(ran.load(), 40);
    EXPECT_EQ(g.Running(), 0u);
  }
}

}  // namespace
}  // namespace orlank::core
