// The upload speed limit: its hours in local time (midnight, daylight
// saving), the shared budget under simulated time (two uploads held together
// to the cap, a change while uploading), and a real transfer held back by it.
#include "http/rate_limit.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "http/transport.h"

namespace orlank::http {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

constexpr int kMon = 1, kTue = 2, kSat = 6, kSun = 0;

LimitHours hours(std::initializer_list<int> days, int from, int to) {
  LimitHours h;
  for (int d : days) h.days[static_cast<size_t>(d)] = true;
  h.fromMinute = from;
  h.toMinute = to;
  return h;
}

TEST(LimitHoursTest, CoversItsWindowIncludingOnesThatCrossMidnight) {
  const LimitHours office = hours({1, 2, 3, 4, 5}, 8 * 60, 18 * 60);
  const LimitHours night = hours({kSat}, 22 * 60, 6 * 60);   // Saturday 22:00 to Sunday 06:00
  const LimitHours lateSun = hours({kSun}, 23 * 60, 1 * 60); // Sunday night into Monday
  struct Case {
    const char* name;
    const LimitHours& h;
    LocalTime at;
    bool want;
  } cases[] = {
      {"office: opens at 08:00", office, {kMon, 8 * 60}, true},
      {"office: a minute before", office, {kMon, 8 * 60 - 1}, false},
      {"office: closes at 18:00", office, {kTue, 18 * 60}, false},
      {"office: last minute", office, {kTue, 18 * 60 - 1}, true},
      {"office: not on Saturday", office, {kSat, 12 * 60}, false},
      {"night: Saturday evening", night, {kSat, 23 * 60}, true},
      {"night: Sunday morning after", night, {kSun, 5 * 60 + 59}, true},
      {"night: Sunday 06:00 closed", night, {kSun, 6 * 60}, false},
      {"night: Saturday morning is not the night of Friday", night, {kSat, 3 * 60}, false},
      {"night: Saturday afternoon", night, {kSat, 21 * 60}, false},
      {"Sunday night runs into Monday", lateSun, {kMon, 30}, true},
      {"but not into Sunday morning", lateSun, {kSun, 30}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.h.Covers(c.at), c.want) << c.name;
}

// Daylight-saving changes in a zone that has them (US Eastern, 2026: clocks go
// forward on Sunday 8 March at 02:00 and back on Sunday 1 November at 02:00).
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) oldTZ_ = old;
    hadTZ_ = old != nullptr;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static SysTime utc(int y, int mo, int d, int h, int mi) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  std::string oldTZ_;
  bool hadTZ_ = false;
};

TEST_F(LocalZone, HoursFollowLocalWallClockAcrossDaylightSavingChanges) {
  const LimitHours office = hours({1, 2, 3, 4, 5}, 8 * 60, 18 * 60);
  const LimitHours gap = hours({kSun}, 2 * 60 + 30, 4 * 60);  // opens inside the skipped hour
  const LimitHours repeated = hours({kSun}, 1 * 60, 2 * 60);  // the hour that happens twice
  struct Case {
    const char* name;
    const LimitHours& h;
    SysTime at;
    bool want;
  } cases[] = {
      // 12:30 UTC is 07:30 in winter and 08:30 in summer.
      {"Monday before the change, 07:30 EST", office, utc(2026, 3, 2, 12, 30), false},
      {"Monday after the change, 08:30 EDT", office, utc(2026, 3, 9, 12, 30), true},
      {"Monday after the change, 17:59 EDT", office, utc(2026, 3, 9, 21, 59), true},
      {"Monday after the change, 18:00 EDT", office, utc(2026, 3, 9, 22, 0), false},
      // On 8 March 01:59 EST is followed by 03:00 EDT: the window opening at
      // 02:30 is open from the first minute that exists after it.
      {"01:59 EST, before the skipped hour", gap, utc(2026, 3, 8, 6, 59), false},
      {"03:00 EDT, right after it", gap, utc(2026, 3, 8, 7, 0), true},
      {"04:00 EDT closes", gap, utc(2026, 3, 8, 8, 0), false},
      // On 1 November 01:30 happens twice; both are inside, 02:00 EST is not.
      {"first 01:30 (EDT)", repeated, utc(2026, 11, 1, 5, 30), true},
      {"second 01:30 (EST)", repeated, utc(2026, 11, 1, 6, 30), true},
      {"02:00 EST", repeated, utc(2026, 11, 1, 7, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.h.Covers(ToLocalTime(c.at)), c.want) << c.name;
}

TEST(UploadLimitTest, ValidationNamesTheBadValue) {
  struct Case {
    UploadLimit l;
    std::string want;  // "" = valid
  } cases[] = {
      {{0, std::nullopt}, ""},
      {{40, std::nullopt}, ""},
      {{40, hours({kMon}, 8 * 60, 18 * 60)}, ""},
      {{40, hours({kMon}, 22 * 60, 6 * 60)}, ""},
      {{0.05, std::nullopt}, "upload limit: mbps must be between 0.1 and 100000: 0.05"},
      {{-3, std::nullopt}, "upload limit: mbps must be between 0.1 and 100000: -3"},
      {{40, hours({}, 8 * 60, 18 * 60)}, "upload limit: hours need at least one day"},
      {{40, hours({kMon}, 9 * 60, 9 * 60)}, "upload limit: hours from and to are the same: 09:00"},
      {{40, hours({kMon}, 8 * 60, 1440)}, "upload limit: minute out of range: 1440"},
  };
  for (const Case& c : cases) {
    auto st = ValidateUploadLimit(c.l);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
  RateLimiter r;
  ASSERT_TRUE(r.Set({40, std::nullopt}));
  EXPECT_FALSE(r.Set({-1, std::nullopt}));
  EXPECT_EQ(r.Get().mbps, 40) << "a refused limit leaves the old one";
}

// Simulated time: the budget's clock moves only when a sender waits.
struct SimClock {
  core::Clock::time_point now{};
  SysTime wall = std::chrono::system_clock::from_time_t(1'780'000'000);
  LocalTime local{kMon, 12 * 60};
  Clocks clocks() {
    return Clocks{[this] { return now; }, [this] { return wall; }, [this](SysTime) { return local; }};
  }
};

// Senders ask for libcurl's 512 KiB buffer each time they may send; the one
// whose booking comes due first goes next (ties: the lower number, always,
// which is what would starve the other without bookings). Returns the bytes
// each sender sent during d.
std::vector<int64_t> run(RateLimiter& r, SimClock& clk, int senders, std::chrono::nanoseconds d) {
  std::vector<int64_t> got(static_cast<size_t>(senders));
  std::vector<core::Clock::time_point> ready(static_cast<size_t>(senders), clk.now);
  std::vector<size_t> booked(static_cast<size_t>(senders));
  const auto end = clk.now + d;
  for (;;) {
    size_t s = static_cast<size_t>(std::min_element(ready.begin(), ready.end()) - ready.begin());
    if (ready[s] >= end) break;
    clk.now = std::max(clk.now, ready[s]);
    got[s] += static_cast<int64_t>(booked[s]);
    auto grant = r.Take(512 * 1024);
    booked[s] = grant.bytes;
    ready[s] = clk.now + std::chrono::duration_cast<core::Clock::duration>(grant.wait);
  }
  return got;
}

TEST(RateLimiterTest, TwoUploadsAtOnceAreHeldTogetherToTheCap) {
  SimClock clk;
  RateLimiter r(clk.clocks());
  ASSERT_TRUE(r.Set({40, std::nullopt}));  // 5,000,000 bytes per second
  auto got = run(r, clk, 2, 60s);
  const double total = static_cast<double>(got[0] + got[1]);
  EXPECT_NEAR(total / 60.0, 5e6, 5e6 * 0.005);
  // Neither upload starves the other.
  EXPECT_GT(got[0], total * 0.4);
  EXPECT_GT(got[1], total * 0.4);
  EXPECT_TRUE(r.InForce());
}

TEST(RateLimiterTest, AChangeDuringARunTakesEffectAtOnce) {
  SimClock clk;
  RateLimiter r(clk.clocks());
  ASSERT_TRUE(r.Set({40, std::nullopt}));
  auto first = run(r, clk, 1, 10s);
  ASSERT_TRUE(r.Set({8, std::nullopt}));  // 1,000,000 bytes per second
  auto second = run(r, clk, 1, 10s);
  EXPECT_NEAR(static_cast<double>(first[0]) / 10, 5e6, 5e6 * 0.01);
  EXPECT_NEAR(static_cast<double>(second[0]) / 10, 1e6, 1e6 * 0.01);
  // Off: everything asked for, no wait.
  ASSERT_TRUE(r.Set({}));
  auto g = r.Take(512 * 1024);
  EXPECT_EQ(g.bytes, 512u * 1024);
  EXPECT_EQ(g.wait, 0ns);
  EXPECT_FALSE(r.InForce());
}

TEST(RateLimiterTest, OutsideItsHoursTheLimitDoesNotHoldBack) {
  SimClock clk;
  RateLimiter r(clk.clocks());
  ASSERT_TRUE(r.Set({8, hours({kMon}, 8 * 60, 18 * 60)}));
  clk.local = {kMon, 19 * 60};
  EXPECT_FALSE(r.InForce());
  for (int i = 0; i < 100; ++i) {
    auto g = r.Take(512 * 1024);
    EXPECT_EQ(g.bytes, 512u * 1024);
    EXPECT_EQ(g.wait, 0ns);
  }
  // The window opens while uploading: seen within kHoursRecheck.
  clk.local = {kMon, 9 * 60};
  clk.now += kHoursRecheck;
  EXPECT_TRUE(r.InForce());
  auto got = run(r, clk, 1, 10s);
  EXPECT_NEAR(static_cast<double>(got[0]) / 10, 1e6, 1e6 * 0.01);
}

TEST(RateLimiterTest, AcquireWaitsForTheBudgetAndEndsWithItsContext) {
  RateLimiter r;
  ASSERT_TRUE(r.Set({1, std::nullopt}));  // 125,000 bytes per second
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The credit and the first grant go at once; then the budget is spent.
  while (r.Take(kMinGrantBytes).wait == 0ns) {
  }
  cancel();
  auto got = r.Acquire(ctx, kMinGrantBytes);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::kCanceled));
}

TEST(TransportLimitTest, AnUploadHeldBackByTheLimitIsNotAStallAndArrivesWhole) {
  httplib::Server srv;
  size_t received = 0;
  srv.Put("/up", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body.size();
    res.status = 200;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);

  // 1 Mbit/s: each 16 KiB piece waits about 130 ms, far beyond the stall check.
  RateLimiter limiter;
  ASSERT_TRUE(limiter.Set({1, std::nullopt}));
  char path[] = "/tmp/orlank-limit-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string data(64 * 1024, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  FileBody body(fd, static_cast<int64_t>(data.size()), path);
  Request req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/up";
  req.stream = &body;
  req.limiter = &limiter;
  req.stallTimeout = 40ms;
  Transport tr;
  auto r = tr.Do(core::Background(), req);
  ::close(fd);
  ::unlink(path);
  srv.stop();
  t.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(received, data.size());
}

}  // namespace
}  // namespace orlank::http
