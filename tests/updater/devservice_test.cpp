// The update checker against the stand-in's update site, in process: the
// manifest published through PUT /admin/updates, a wrong path, the schedule,
// and a site that is gone.
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/url.h"
#include "devservice/server.h"
#include "updater/events.h"
#include "updater/test_support.h"
#include "updater/updater.h"

namespace orlank::updater {
namespace {

using testing::EventRecorder;
using testing::LogCapture;

// A plain GET within the context's deadline, following the fetch contract:
// the body of a 200 answer, StatusError for any other status.
core::Result<std::string> httpFetch(const core::ContextPtr& ctx, const std::string& url) {
  auto u = core::ParseURL(url);
  if (!u) return core::Fail(u.error());
  // The client is given only the origin; the path goes to Get separately.
  httplib::Client cli(u->scheme + "://" + u->host);
  if (auto deadline = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - core::Clock::now());
    // A deadline already past fails here, before any connection is tried.
    if (left.count() <= 0) return core::Fail(core::kDeadlineExceeded);
    cli.set_connection_timeout(left);
    cli.set_read_timeout(left);
  }
  auto res = cli.Get(u->path);
  // No answer at all gives the library's own error text, not a StatusError, which lets callers
  // tell a dead site from a refusing one.
  if (!res) return core::Fail(httplib::to_string(res.error()));
  if (res->status != 200) return core::Fail(StatusError(res->status));
  return res->body;
}

class StandInSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = LogCapture::Install();
    auto srv = devservice::Server::Start(devservice::Config::Demo());
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    // Built only after the start, since the address comes from the running server.
    base_ = srv_->BaseURL() + "/file-migration";
  }
  // GoogleTest calls this even when an assertion in SetUp failed, so the capture is removed either
  // way.
  void TearDown() override { LogCapture::Uninstall(); }

  // Publishes a manifest the way the site's operator does.
  void publish(const core::Json& releases) {
    httplib::Client admin(srv_->BaseURL());
    httplib::Headers h{{"Authorization", "Bearer " + srv_->AdminToken()}};
    auto res = admin.Put("/admin/updates", h, core::Marshal(releases), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204) << res->body;
  }

  // Callers declare the recorder before the Service, so it is destroyed after the service that
  // reports to it.
  Service::Options opts(EventRecorder& events) {
    return {.version = "1.5.4", .baseURL = base_, .fetch = httpFetch, .onEvent = events.Handler()};
  }

  std::shared_ptr<LogCapture> logs_;
  std::unique_ptr<devservice::Server> srv_;
  std::string base_;
};

TEST_F(StandInSiteTest, PublishedReleasesAreAnnounced) {
  const std::string installer = base_ + kInstallerPath;  // this platform's package
  struct Case {
    const char* name;
    core::Json releases;
    std::optional<core::Json> want;  // the "update:available" payload
  };
  // The running version is 1.5.4, so "v1.5.4" is no update despite its prefix, while 1.6.0 and
  // 1.7.0 are. In the last row the file: address is replaced by this platform's installer, and the
  // missing date and notes arrive as empty strings.
  const std::vector<Case> cases = {
      {"nothing published", core::Json::array(), std::nullopt},
      {"this version", core::Json::parse(R"([{"version":"1.5.3"},{"version":"v1.5.4","level":"normal"}])"),
       std::nullopt},
      {"critical update",
       core::Json::parse(R"([{"version":"1.5.4"},{"version":"1.6.0","level":"critical","date":"2025-06-01",
                              "releaseNotes":"Faster uploads"}])"),
       core::Json{{"version", "1.6.0"},
                  {"level", "critical"},
                  {"date", "2025-06-01"},
                  {"releaseNotes", "Faster uploads"},
                  {"downloadUrl", installer}}},
      {"download URL not on the web",
       core::Json::parse(R"([{"version":"1.7.0","level":"normal","downloadUrl":"file:///tmp/agent.exe"}])"),
       core::Json{{"version", "1.7.0"},
                  {"level", "normal"},
                  {"date", ""},
                  {"releaseNotes", ""},
                  {"downloadUrl", installer}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one server, so each publishes its own list first; the new recorder and
    // service keep events from earlier rows out of the counts.
    publish(c.releases);
    EventRecorder events;
    Service svc(opts(events));
    auto got = svc.CheckForUpdates(core::Background());
    ASSERT_TRUE(got) << got.error().Message();
    auto ev = events.Events();
    if (!c.want) {
      // Having nothing to offer is a success holding an empty optional, not an error, and it
      // raises no event.
      EXPECT_FALSE(got->has_value());
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    // The first star unwraps the Result, the second the optional. The returned value and the event
    // payload must both match the same expected JSON.
    EXPECT_EQ(core::Json(**got), *c.want);
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0].first, kEventUpdateAvailable);
    EXPECT_EQ(ev[0].second, *c.want);
  }
}

TEST_F(StandInSiteTest, WrongPathAnswers404) {
  EventRecorder events;
  auto o = opts(events);
  // The server is up but serves no manifest under this path, so the failure is an HTTP status and
  // not a transport error.
  o.baseURL = srv_->BaseURL() + "/elsewhere";
  Service svc(o);
  auto got = svc.CheckForUpdates(core::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to fetch update manifest: unexpected status code: 404");
  auto ev = events.Events();
  ASSERT_EQ(ev.size(), 1U);
  EXPECT_EQ(ev[0].first, kEventUpdateError);
  // The event carries only the cause, without the "failed to fetch update manifest: " prefix of
  // the returned error.
  EXPECT_EQ(ev[0].second, core::Json({{"error", "unexpected status code: 404"}}));
}

TEST_F(StandInSiteTest, ScheduledChecksReachTheSite) {
  publish(core::Json::parse(R"([{"version":"2.0.0","level":"critical"}])"));
  EventRecorder events;
  auto o = opts(events);
  // With these values the first check is due about 10 ms after Start and the second about 25 ms
  // later.
  o.firstCheckDelay = std::chrono::milliseconds(10);
  o.checkInterval = std::chrono::milliseconds(25);
  Service svc(o);
  svc.Start(core::Background());
  // A second event shows that the interval repeats after the initial check.
  ASSERT_TRUE(events.WaitFor(2));
  svc.Stop();
  // More checks may have finished before Stop, so every event is examined and no exact count is
  // expected.
  for (const auto& [name, payload] : events.Events()) {
    EXPECT_EQ(name, kEventUpdateAvailable);
    EXPECT_EQ(payload["version"], "2.0.0");
  }
}

TEST_F(StandInSiteTest, SiteGoneIsATransportFailure) {
  EventRecorder events;
  Service svc(opts(events));
  // base_ still names the old address, so the check finds nobody listening there.
  srv_->Stop();
  auto got = svc.CheckForUpdates(core::Background());
  ASSERT_FALSE(got);
  // Only the prefix is compared because the rest is the HTTP library's wording. Its second part is
  // absent from the 404 message above, so it marks a transport failure.
  EXPECT_TRUE(got.error().Message().starts_with("failed to fetch update manifest: failed to fetch manifest: "))
      << got.error().Message();
  ASSERT_EQ(events.Events().size(), 1U);
  EXPECT_EQ(events.Events()[0].first, kEventUpdateError);
}

}  // namespace
}  // namespace orlank::updater
