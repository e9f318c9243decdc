/*
 * Follows events from Emit to the two kinds of receiver: listener callbacks, which run on task
 * sequences, and streams, which queue each event as JSON text until Next takes it. Emit does not
 * wait for listeners, so the tests wait on a future or call Close, which joins the listener tasks,
 * before they read what callbacks wrote. The cases cover order, removal, re-entry, shutdown, a
 * reader that falls behind and the number of threads used. That last check reads /proc and so
 * needs Linux.
 */
#include "shell/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task_runner.h"
#include "core/timer.h"

namespace orlank::shell {
namespace {

using namespace std::chrono_literals;
using core::Json;

TEST(EventBus, EmissionReachesListenersAndEveryStream) {
  EventBus bus;
  auto s1 = bus.OpenStream();
  auto s2 = bus.OpenStream();
  // A promise can be set only once, so this also relies on the event being delivered a single
  // time.
  std::promise<bridge::EventArgs> got;
  bus.On("auth:error", [&](const bridge::EventArgs& a) { got.set_value(a); });
  bus.Emit("auth:error", {Json("Authentication failed: missing required parameters")});

  // The wait is bounded, so a lost event fails the test and does not hang it.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), bridge::EventArgs{Json("Authentication failed: missing required parameters")});
  const std::string want =
      R"({"name":"auth:error","args":["Authentication failed: missing required parameters"]})";
  EXPECT_EQ(s1->Next(1s).value_or(""), want);
  EXPECT_EQ(s2->Next(1s).value_or(""), want);
  // An event without arguments still carries an empty array, so a reader can rely on the key being
  // there.
  EXPECT_EQ(EncodeEvent("auth:logout", {}), R"({"name":"auth:logout","args":[]})");
}

TEST(EventBus, ListenerRunsOnItsOwnTaskSoEmitterNeverWaits) {
  EventBus bus;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  bus.On("slow", [&](const bridge::EventArgs&) {
    gate.wait();
    ++done;
  });
  bus.On("slow", [&](const bridge::EventArgs&) { ++done; });
  bus.Emit("slow");  // returns although the first listener blocks
  bus.Emit("slow");
  // The gate opens only after both Emit calls have returned; an Emit that waited for its listeners
  // would hang before this line.
  release.set_value();
  bus.Close();  // joins the listener tasks
  // Two listeners times two events: Close must let queued deliveries finish, not discard them.
  EXPECT_EQ(done.load(), 4);
}

// One listener, many events: they arrive one at a time in emission order.
// Two listeners sharing a sequence see "x" and "y" interleaved as emitted.
TEST(EventBus, ListenerSeesItsEventsInEmissionOrder) {
  constexpr int kEvents = 10000;
  EventBus bus;
  // Needs no lock: one sequence runs one task at a time, and the test reads the vector only after
  // Close.
  std::vector<int> seen;  // written by the listener's sequence only
  bus.On("n", [&](const bridge::EventArgs& a) { seen.push_back(a.at(0).get<int>()); });
  // Passing the same runner to both On calls puts the two listeners in one order; with a sequence
  // each, "x" and "y" could overtake one another.
  auto shared = std::make_shared<core::SequencedTaskRunner>();
  std::vector<std::string> both;  // written by the shared sequence only
  bus.On("x", [&](const bridge::EventArgs&) { both.push_back("x"); }, shared);
  bus.On("y", [&](const bridge::EventArgs&) { both.push_back("y"); }, shared);
  std::vector<std::string> want;
  for (int i = 0; i < kEvents; ++i) {
    bus.Emit("n", {Json(i)});
    // Gives y, x, x, y, x, x and so on, an uneven pattern in which a swap of neighbouring events
    // shows.
    const char* name = (i % 3 == 0) ? "y" : "x";
    bus.Emit(name);
    want.emplace_back(name);
  }
  bus.Close();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], i) << "event " << i;
  EXPECT_EQ(both, want);
}

// Linux keeps one entry per live thread in this directory, so counting the entries counts the
// threads.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of deliveries to many listeners, some slow, and of timer firings
// runs on the process-wide pool: the process gains at most its workers and
// the scheduler's thread, however many events and timers there are.
TEST(EventBus, BurstOfEventsAndTimersKeepsTheThreadCountBounded) {
  constexpr int kListeners = 20, kEvents = 500, kTimers = 300;
  std::atomic<size_t> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      size_t n = threadCount();
      // Raises peak to n but never lowers it. A failed exchange reloads p with the current peak,
      // so the loop ends once n is stored or is no longer larger.
      for (size_t p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(100us);
    }
  });
  // Counted after the sampler starts, so "before" holds the test's own thread
  // and any helper a sanitizer runtime starts along with the first thread.
  const size_t before = threadCount();

  std::atomic<int> delivered{0}, fired{0};
  {
    EventBus bus;
    for (int l = 0; l < kListeners; ++l) {
      // l is captured by value because the loop variable is gone by the time the callback runs.
      // Listeners 0, 4, 8, 12 and 16 are the slow ones.
      bus.On("burst", [&, l](const bridge::EventArgs&) {
        if (l % 4 == 0) std::this_thread::sleep_for(50us);  // a slower listener
        ++delivered;
      });
    }
    // Keeps the timers alive until all have fired, which is why the wait for them stands inside
    // this block.
    std::vector<std::unique_ptr<core::Timer>> timers;
    for (int t = 0; t < kTimers; ++t) {
      timers.push_back(std::make_unique<core::Timer>([&] { ++fired; }));
      timers.back()->Reset(std::chrono::microseconds(t % 50));
    }
    for (int e = 0; e < kEvents; ++e) bus.Emit("burst");
    bus.Close();
    // Close joins the listener tasks but not the timers, so their count is polled, 10000 times
    // with 1 ms between, at least ten seconds before giving up.
    ASSERT_TRUE([&] {
      for (int i = 0; i < 10000 && fired < kTimers; ++i) std::this_thread::sleep_for(1ms);
      return fired == kTimers;
    }());
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(delivered.load(), kListeners * kEvents);
  // A thread per listener or per timer would go far beyond this, with 20 listeners and 300 timers
  // running.
  const size_t bound = before + 1 /* scheduler */ + core::kPoolThreads;
  EXPECT_LE(peak.load(), bound) << "threads before " << before << ", at most " << peak.load()
                                << " during the burst";
  std::printf("threads: %zu before the burst, at most %zu during it\n", before, peak.load());
}

TEST(EventBus, OffRemovesEveryListenerOfTheEventOnly) {
  EventBus bus;
  std::atomic<int> a{0}, b{0};
  bus.On("x", [&](const bridge::EventArgs&) { ++a; });
  bus.On("x", [&](const bridge::EventArgs&) { ++a; });
  auto keep = bus.On("y", [&](const bridge::EventArgs&) { ++b; });
  bus.On("y", [&](const bridge::EventArgs&) { ++b; });
  bus.Off("x");
  EXPECT_EQ(bus.ListenerCount("x"), 0u);
  // Remove takes the handle returned by On and drops that one listener, while Off takes a name and
  // drops all of its listeners.
  bus.Remove(keep);
  EXPECT_EQ(bus.ListenerCount("y"), 1u);
  bus.Emit("x");
  bus.Emit("y");
  bus.Close();
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 1);
}

// A bus that held its lock while running a callback would block in the nested On or Emit, and the
// wait below would time out.
TEST(EventBus, ListenerMayEmitAndSubscribeWithoutDeadlock) {
  EventBus bus;
  std::promise<void> second;
  bus.On("first", [&](const bridge::EventArgs&) {
    bus.On("second", [&](const bridge::EventArgs&) { second.set_value(); });
    bus.Emit("second");
  });
  bus.Emit("first");
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
}

TEST(EventBus, CloseEndsStreamsAfterQueuedEventsAndDropsLaterOnes) {
  EventBus bus;
  auto s = bus.OpenStream();
  bus.Emit("a");
  bus.Close();
  EXPECT_TRUE(s->Next(10ms).has_value());  // queued before the close
  EXPECT_FALSE(s->Next(10ms).has_value());
  EXPECT_TRUE(s->Closed());
  bus.Emit("b");
  // A stream opened after Close is not null but already closed, so a late reader sees an ordinary
  // end.
  EXPECT_TRUE(bus.OpenStream()->Closed());
}

TEST(EventStream, SlowReaderIsCutOffInsteadOfGrowingWithoutBound) {
  // Room for two entries. The third Push closes the stream and its entry is lost, but the two
  // already queued can still be read.
  EventStream s(2);
  s.Push("1");
  s.Push("2");
  s.Push("3");
  EXPECT_EQ(s.Next(0ms).value_or(""), "1");
  EXPECT_EQ(s.Next(0ms).value_or(""), "2");
  EXPECT_FALSE(s.Next(0ms).has_value());
  EXPECT_TRUE(s.Closed());
}

TEST(EventBus, DroppedStreamsAreForgotten) {
  EventBus bus;
  {
    auto s = bus.OpenStream();
    EXPECT_EQ(bus.StreamCount(), 1u);
  }
  // The count is read only after an Emit, so the test does not promise that it falls the moment
  // the stream is released.
  bus.Emit("x");
  EXPECT_EQ(bus.StreamCount(), 0u);
}

}  // namespace
}  // namespace orlank::shell
