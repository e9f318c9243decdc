// Contexts, channels, timers and task groups. These run under the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/task_group.h"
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
