#include "shell/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace orlank::shell {
namespace {

using namespace std::chrono_literals;
using core::Json;

TEST(EventBus, EmissionReachesListenersAndEveryStream) {
  EventBus bus;
  auto s1 = bus.OpenStream();
  auto s2 = bus.OpenStream();
  std::promise<bridge::EventArgs> got;
  bus.On("auth:error", [&](const bridge::EventArgs& a) { got.set_value(a); });
  bus.Emit("auth:error", {Json("Authentication failed: missing required parameters")});

  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), bridge::EventArgs{Json("Authentication failed: missing required parameters")});
  const std::string want =
      R"({"name":"auth:error","args":["Authentication failed: missing required parameters"]})";
  EXPECT_EQ(s1->Next(1s).value_or(""), want);
  EXPECT_EQ(s2->Next(1s).value_or(""), want);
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
  release.set_value();
  bus.Close();  // joins the listener tasks
  EXPECT_EQ(done.load(), 4);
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
  bus.Remove(keep);
  EXPECT_EQ(bus.ListenerCount("y"), 1u);
  bus.Emit("x");
  bus.Emit("y");
  bus.Close();
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 1);
}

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
  EXPECT_TRUE(bus.OpenStream()->Closed());
}

TEST(EventStream, SlowReaderIsCutOffInsteadOfGrowingWithoutBound) {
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
  bus.Emit("x");
  EXPECT_EQ(bus.StreamCount(), 0u);
}

}  // namespace
}  // namespace orlank::shell
