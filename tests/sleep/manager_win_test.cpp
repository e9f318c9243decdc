// Keep-awake on Windows: the execution state is set and cleared by one
// long-lived thread of the manager's, never by the threads that ask.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "sleep/manager.h"

namespace orlank::sleep {
namespace {

struct Call {
  uint32_t flags;
  std::thread::id thread;
};

struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;
  uint32_t answer = ES_CONTINUOUS;
  Manager::Options options() {
    Manager::Options o;
    o.setExecutionState = [this](uint32_t f) {
      std::lock_guard lk(mu);
      calls.push_back({f, std::this_thread::get_id()});
      return answer;
    };
    return o;
  }
};

TEST(KeepAwakeWin, OneHolderThreadSetsAndClears) {
  Recorder rec;
  Manager m(rec.options());
  ASSERT_TRUE(m.PreventSleep());
  ASSERT_TRUE(m.PreventSleep());  // already held: no second call
  EXPECT_TRUE(m.IsActive());
  ASSERT_TRUE(m.AllowSleep());
  EXPECT_FALSE(m.IsActive());
  ASSERT_TRUE(m.AllowSleep());  // nothing held: nothing called
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].flags, static_cast<uint32_t>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
  EXPECT_EQ(rec.calls[1].flags, static_cast<uint32_t>(ES_CONTINUOUS));
  EXPECT_EQ(rec.calls[0].thread, rec.calls[1].thread);
  EXPECT_NE(rec.calls[0].thread, std::this_thread::get_id());
}

TEST(KeepAwakeWin, RequestsFromOtherThreadsAndTheDestructorRelease) {
  Recorder rec;
  {
    Manager m(rec.options());
    std::thread([&] { ASSERT_TRUE(m.PreventSleep()); }).join();
    EXPECT_TRUE(m.IsActive());  // the asking thread has ended; the state is held on
  }
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].flags, static_cast<uint32_t>(ES_CONTINUOUS));
}

TEST(KeepAwakeWin, ARefusedCallLeavesTheManagerInactive) {
  Recorder rec;
  rec.answer = 0;
  Manager m(rec.options());
  auto st = m.PreventSleep();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SetThreadExecutionState failed");
  EXPECT_FALSE(m.IsActive());
  rec.answer = ES_CONTINUOUS;
  EXPECT_TRUE(m.PreventSleep());  // the next request tries again
  EXPECT_TRUE(m.AllowSleep());
}

TEST(KeepAwakeWin, TheRealCallIsAccepted) {
  Manager m;
  ASSERT_TRUE(m.PreventSleep());
  EXPECT_TRUE(m.IsActive());
  EXPECT_TRUE(m.AllowSleep());
}

}  // namespace
}  // namespace orlank::sleep
