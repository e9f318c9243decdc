// The UI server under load: the connection bounds, the refusal, the page that
// is never refused, and a client that stops reading. Small bounds, so the
// numbers that matter stay visible; threads and memory are read from /proc.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

#include "core/json.h"
#include "shell/ui_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORLANK_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORLANK_TEST_UNDER_SANITIZER 1
#endif
#endif
#ifdef ORLANK_TEST_UNDER_SANITIZER
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

namespace orlank::shell {
namespace {

using namespace std::chrono_literals;
using core::Json;

const std::string kVersionCall = R"({"object":"App","method":"GetAppVersion","args":[]})";
const std::string kHoldCall = R"({"object":"Test","method":"Hold","args":[]})";

// Waits for cond with a generous deadline, re-checking every few milliseconds
// (the server offers no notification of its counts).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds deadline = 30s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

#ifdef __linux__
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
int64_t RSS() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}
#endif

// One event stream read on a thread of its own. It keeps only the last bytes
// it read, so large events cost it nothing; a stalled reader stops reading
// after the stream's first frame until it is destroyed.
class Stream {
 public:
  Stream(int port, httplib::Headers headers, bool stall = false) {
    thread_ = std::thread([this, port, headers, stall] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      auto res = c.Get("/bridge/events", headers, [&](const char* data, size_t n) {
        std::unique_lock lk(mu_);
        tail_.append(data, n);
        if (tail_.find(": connected") != std::string::npos) connected_ = true;
        if (tail_.find("load:done") != std::string::npos) done_ = true;
        if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
        cv_.notify_all();
        if (stall) cv_.wait(lk, [&] { return stop_; });
        return !stop_;
      });
      std::lock_guard lk(mu_);
      status_ = res ? res->status : -1;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Stream() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool WaitConnected() {
    return wait([&] { return connected_; });
  }
  bool WaitDoneEvent() {
    return wait([&] { return done_; });
  }
  bool WaitEnded() {
    return wait([&] { return ended_; });
  }
  int Status() {
    std::lock_guard lk(mu_);
    return status_;
  }

 private:
  template <class P>
  bool wait(P pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, pred);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string tail_;
  bool connected_ = false, done_ = false, ended_ = false, stop_ = false;
  int status_ = 0;
  std::thread thread_;
};

class LoadedUIServerTest : public ::testing::Test {
 protected:
  static constexpr int kConnections = 8;
  static constexpr int kStreams = 4;

  void SetUp() override {
    registry.Bind("App", "GetAppVersion", [] { return std::string("1.5.4"); });
    // A call that holds its connection until the test lets go.
    registry.Bind("Test", "Hold", [this] {
      std::unique_lock lk(holdMu);
      ++holding;
      holdCv.notify_all();
      holdCv.wait(lk, [&] { return released; });
      return true;
    });
    UIServerOptions o;
    o.maxConnections = kConnections;
    o.maxEventStreams = kStreams;
    o.writeTimeout = 200ms;
    // Readers notice their end at the next ping.
    o.eventStreamPing = 20ms;
    server = std::make_unique<UIServer>(o, registry, bus);
    ASSERT_TRUE(server->Start());
    port = server->Port();
    auto res = httplib::Client("127.0.0.1", port).Get("/?token=" + server->Token());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    std::string set = res->get_header_value("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }
  void TearDown() override {
    release();
    server->Stop();
  }

  void release() {
    std::lock_guard lk(holdMu);
    released = true;
    holdCv.notify_all();
  }
  httplib::Headers bearer() { return {{"Authorization", "Bearer " + server->Token()}}; }
  httplib::Headers page() { return {{"Cookie", cookie}, {"X-Orlank-Bridge", "1"}}; }
  httplib::Result call(const httplib::Headers& h, const std::string& body = kVersionCall) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c.Post("/bridge/call", h, body, "application/json");
  }
  // Starts n calls that hold their connections; returns when all are held.
  void hold(int n, const httplib::Headers& h, std::vector<std::future<int>>& out) {
    int before;
    {
      std::lock_guard lk(holdMu);
      before = holding;
    }
    for (int i = 0; i < n; ++i) {
      out.push_back(std::async(std::launch::async, [this, h] {
        auto r = call(h, kHoldCall);
        return r ? r->status : -1;
      }));
    }
    std::unique_lock lk(holdMu);
    ASSERT_TRUE(holdCv.wait_for(lk, 30s, [&] { return holding == before + n; }));
  }
  static void expectRefused(const httplib::Result& res, const std::string& text) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << res->body;
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    EXPECT_EQ(res->get_header_value("Connection"), "close");
    auto body = core::ParseJSON(res->body);
    ASSERT_TRUE(body) << res->body;
    EXPECT_EQ((*body)["error"], text);
  }

  bridge::Registry registry;
  EventBus bus;
  std::unique_ptr<UIServer> server;
  int port = 0;
  std::string cookie;
  std::mutex holdMu;
  std::condition_variable holdCv;
  int holding = 0;
  bool released = false;
};

// Streams and calls beyond the bounds are refused with the stated answer,
// the page is served all the while, threads and memory stay within the
// bounds under a burst of calls, and a client that stops reading neither
// delays the others nor keeps its task.
TEST_F(LoadedUIServerTest, BoundsHoldThePageIsServedAndAStalledReaderLetsGo) {
#ifdef __linux__
  const int threads0 = Threads();
  const int64_t rss0 = RSS();
#endif
  // Event streams up to their bound, the first of them never reading.
  std::vector<std::unique_ptr<Stream>> streams;
  streams.push_back(std::make_unique<Stream>(port, bearer(), /*stall=*/true));
  for (int i = 1; i < kStreams; ++i) streams.push_back(std::make_unique<Stream>(port, bearer()));
  for (auto& s : streams) ASSERT_TRUE(s->WaitConnected());
  EXPECT_EQ(server->Load().otherStreams, kStreams);
  expectRefused(httplib::Client("127.0.0.1", port).Get("/bridge/events", bearer()),
                "bridge busy: 4 event streams open");

  // Calls hold the remaining connections; one more is refused.
  std::vector<std::future<int>> held;
  ASSERT_NO_FATAL_FAILURE(hold(kConnections - kStreams, bearer(), held));
  EXPECT_EQ(server->Load().others, kConnections);
  expectRefused(call(bearer()), "bridge busy: 8 connections open");

  // The page is not refused: its stream opens and its calls are answered.
  Stream pageStream(port, {{"Cookie", cookie}});
  ASSERT_TRUE(pageStream.WaitConnected());
  auto res = call(page());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"result":"1.5.4"})");

  // A burst of calls, first while every connection is taken, then while
  // the streams leave only half of them. Every answer is a result or the
  // refusal, and the threads never pass the bound.
  const int clients = 16, perClient = 40;
  std::atomic<bool> sampling{true};
  std::atomic<int> peakThreads{0};
  std::atomic<int> peakTasks{0};
  std::thread sampler([&] {
    while (sampling) {
#ifdef __linux__
      peakThreads = std::max(peakThreads.load(), Threads());
#endif
      peakTasks = std::max(peakTasks.load(), server->Load().tasks);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto burst = [&](std::atomic<int>& ok, std::atomic<int>& busy, std::atomic<int>& other) {
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; ++i) {
      ts.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        for (int k = 0; k < perClient; ++k) {
          auto r = c.Post("/bridge/call", bearer(), kVersionCall, "application/json");
          if (r && r->status == 200) {
            ++ok;
          } else if (r && r->status == 503) {
            ++busy;
          } else {
            ++other;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  std::atomic<int> ok{0}, busy{0}, other{0};
  burst(ok, busy, other);
  EXPECT_EQ(busy, clients * perClient);
  release();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
  ok = busy = other = 0;
  burst(ok, busy, other);
  EXPECT_GT(ok, 0);
  EXPECT_EQ(ok + busy, clients * perClient);
  EXPECT_EQ(other, 0);
  sampling = false;
  sampler.join();
  EXPECT_LE(peakTasks, kConnections + kPageConnections);
#ifdef __linux__
  // This test's own threads: the streams, the page's stream, the held calls
  // (ended by now, but sampled while they ran), the burst and the sampler.
  const int mine = kStreams + 1 + (kConnections - kStreams) + clients + 1;
  const int serverThreads = kConnections + kPageConnections + 1;
  // A thread whose work is done stays listed until it is gone for good (a
  // server worker that just answered, an ended call's thread), so the
  // sampler may see one or two of them beside their successors; the bound
  // still stands far below one thread per connection tried.
  const int leaving = 2;
  EXPECT_LE(peakThreads, threads0 + mine + serverThreads + leaving);
  // AddressSanitizer keeps freed memory in its quarantine (up to 256 MiB by
  // design) and ThreadSanitizer adds shadow memory for every thread, so the
  // memory bound holds only in a build without a sanitizer.
  if (!kUnderSanitizer) {
    EXPECT_LT(RSS() - rss0, int64_t{32} << 20);
  }
#endif

  // Large events until the stalled reader's socket is full: its write times
  // out and ends its connection, while every other stream reads them all.
  const std::string big(64 << 10, 'x');
  for (int i = 0; i < 200; ++i) bus.Emit("load:big", {Json(big)});
  bus.Emit("load:done");
  ASSERT_TRUE(pageStream.WaitDoneEvent());
  for (size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i]->WaitDoneEvent()) << i;
  EXPECT_TRUE(Eventually([&] { return server->Load().otherStreams == kStreams - 1; }));
  // Its place is free for another stream.
  Stream next(port, bearer());
  EXPECT_TRUE(next.WaitConnected());
}

// While every task is taken, a new connection waits in the listen queue and
// is served once one ends: nothing is dropped unanswered.
TEST_F(LoadedUIServerTest, WhenEveryTaskIsTakenNewConnectionsWait) {
  std::vector<std::future<int>> held;
  ASSERT_NO_FATAL_FAILURE(hold(kConnections, bearer(), held));
  ASSERT_NO_FATAL_FAILURE(hold(kPageConnections, page(), held));
  EXPECT_EQ(server->Load().tasks, kConnections + kPageConnections);
  auto waiting = std::async(std::launch::async, [this] {
    auto r = call(page());
    return r ? r->status : -1;
  });
  release();
  EXPECT_EQ(waiting.get(), 200);
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
}

// The page keeps kPageStreams streams; its newest is never refused and ends
// the oldest (a reloaded page's leftover).
TEST_F(LoadedUIServerTest, ThePagesNewestStreamEndsItsOldest) {
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i <= kPageStreams; ++i) {
    streams.push_back(std::make_unique<Stream>(port, httplib::Headers{{"Cookie", cookie}}));
    ASSERT_TRUE(streams.back()->WaitConnected()) << i;
  }
  EXPECT_TRUE(streams.front()->WaitEnded());
  EXPECT_EQ(streams.front()->Status(), 200);
  EXPECT_TRUE(Eventually([&] { return server->Load().pageStreams == kPageStreams; }));
}

}  // namespace
}  // namespace orlank::shell
