// The update checker with a scripted update site: what a check announces for
// each manifest, how failures are reported, where the site is, and the
// schedule with shortened delays.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "product/product.h"
#include "updater/build_settings.h"
#include "updater/events.h"
#include "updater/test_support.h"
#include "testutil/scoped_env.h"

namespace orlank::updater {
namespace {

using testing::EventRecorder;
using testing::LogCapture;

// Written without a trailing slash because the expected URLs append "/agent-updates.json" or an
// installer path straight to it.
constexpr char kBase[] = "https://updates.test/file-migration";
#ifdef _WIN32
// Expected whenever the manifest entry has no download URL or one the checker rejects; it lies
// under kBase, on a path that differs by platform.
constexpr char kDefaultInstaller[] = "https://updates.test/file-migration/windows/file-migration-agent-installer.exe";
#else
constexpr char kDefaultInstaller[] = "https://updates.test/file-migration/linux/orlank-file-migration-agent_amd64.deb";
#endif

// The update site: answers every fetch with `answer` and records the calls.
class ScriptedSite {
 public:
  // Takes a body or an error alike: the tests pass a plain string for a successful fetch and
  // core::Fail(...) for a failed one.
  explicit ScriptedSite(core::Result<std::string> answer) : answer_(std::move(answer)) {}
  // The returned function captures this, so the site must outlive the Service that calls it. The
  // tests declare the site before the service, which makes the service go first on scope exit.
  FetchFunc Fetch() {
    return [this](const core::ContextPtr& ctx, const std::string& url) -> core::Result<std::string> {
      {
        // The lock ends before notify_all, so a woken waiter does not run straight into a held
        // mutex. The scheduled tests read these fields while checks may still be running.
        std::lock_guard lk(mu_);
        urls_.push_back(url);
        // Overwritten by each fetch, so only the most recent deadline is kept.
        deadline_ = ctx->Deadline();
      }
      cv_.notify_all();
      return answer_;
    };
  }
  // Hands out a copy made under the lock, so a caller can go through it while further fetches are
  // being recorded.
  std::vector<std::string> URLs() {
    std::lock_guard lk(mu_);
    return urls_;
  }
  std::optional<core::TimePoint> LastDeadline() {
    std::lock_guard lk(mu_);
    return deadline_;
  }
  // Calls recorded before the wait count too, because the predicate looks at the total:
  // WaitCalls(1) after one fetch returns true at once. False means the limit passed with fewer
  // than n calls.
  bool WaitCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return urls_.size() >= n; });
  }

 private:
  // Const, which is why Fetch can return it after releasing the mutex.
  const core::Result<std::string> answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
  std::optional<core::TimePoint> deadline_;
};

// The whole text, or its prefix when want ends with "…".
void expectText(const std::string& text, const std::string& want) {
  // Measured with size() below because the character takes several bytes in UTF-8; cutting a
  // single byte would leave a broken tail in the prefix.
  const std::string ellipsis = "…";
  if (want.ends_with(ellipsis)) {
    EXPECT_TRUE(text.starts_with(want.substr(0, want.size() - ellipsis.size()))) << text;
  } else {
    EXPECT_EQ(text, want);
  }
}

// With url null the downloadUrl key is left out altogether instead of being set to null or "". The
// fixed level, date and notes are the ones the expected UpdateInfo repeats.
core::Json entry(const char* version, const char* url = nullptr) {
  core::Json e{{"version", version}, {"level", "critical"}, {"date", "2025-06-01"}, {"releaseNotes", "Fixes"}};
  if (url != nullptr) e["downloadUrl"] = url;
  return e;
}

// A single entry still becomes an array of one, as the checker needs: a bare object is a parse
// failure, tested further down.
std::string manifest(std::initializer_list<core::Json> entries) { return core::Marshal(core::Json(entries)); }

// Redirects the plain logger into a fresh capture for each test, so searches of the log see only
// that test's lines.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = LogCapture::Install(); }
  // Detaches the capture from the global logger, so output of later tests does not end up in it.
  void TearDown() override { LogCapture::Uninstall(); }
  std::shared_ptr<LogCapture> logs_;
};

// Each row runs one check against its own site, recorder and service. For "last entry decides" the
// build is 1.5.4 and the list is 2.0.0, then 1.5.3: only 1.5.3 is compared, it is older, and
// nothing is announced despite the 2.0.0 before it.
TEST_F(CheckTest, WhatEachManifestAnnounces) {
  struct Case {
    const char* name;
    const char* version;  // the build's
    std::string body;
    const char* wantVersion;  // announced version, nullptr: nothing announced
    // Rows that leave this out expect the platform's default installer, which covers both entries
    // without a URL and entries whose URL is replaced.
    const char* wantURL = kDefaultInstaller;
  };
  // Versions compare by precedence but are announced as written: "v2" beats 1.5.4 and stays "v2".
  // A pre-release ranks below its release, so 1.5.4-rc.1 is offered 1.5.4 but not the reverse. An
  // unparsable build version loses to a valid one, while an unparsable manifest version is never
  // offered.
  const std::vector<Case> cases = {
      {"same version", "1.5.4", manifest({entry("1.5.4")}), nullptr},
      {"same version with v", "1.5.4", manifest({entry("v1.5.4")}), nullptr},
      {"build metadata ignored", "1.5.4", manifest({entry("1.5.4+build.9")}), nullptr},
      {"older", "1.5.4", manifest({entry("1.5.3")}), nullptr},
      {"pre-release of this version", "1.5.4", manifest({entry("1.5.4-rc.1")}), nullptr},
      {"invalid latest", "1.5.4", manifest({entry("latest")}), nullptr},
      {"empty list", "1.5.4", "[]", nullptr},
      {"null list", "1.5.4", "null", nullptr},
      {"last entry decides", "1.5.4", manifest({entry("2.0.0"), entry("1.5.3")}), nullptr},
      {"newer minor", "1.5.4", manifest({entry("1.5.3"), entry("1.6.0")}), "1.6.0"},
      {"newer with v", "v1.5.4", manifest({entry("v1.6.0")}), "v1.6.0"},
      {"shorthand", "1.5.4", manifest({entry("v2")}), "v2"},
      {"newer pre-release", "1.5.4", manifest({entry("1.5.5-beta")}), "1.5.5-beta"},
      {"release after own pre-release", "1.5.4-rc.1", manifest({entry("1.5.4")}), "1.5.4"},
      {"invalid build version", "unknown", manifest({entry("1.0.0")}), "1.0.0"},
      {"own https URL kept", "1.5.4", manifest({entry("1.6.0", "https://cdn.test/releases/1.6.0")}), "1.6.0",
       "https://cdn.test/releases/1.6.0"},
      {"own http URL kept", "1.5.4", manifest({entry("1.6.0", "http://cdn.test/a.deb")}), "1.6.0",
       "http://cdn.test/a.deb"},
#ifdef _WIN32
      {"Windows installer URL kept", "1.5.4", manifest({entry("1.6.0", "https://cdn.test/a.exe")}), "1.6.0",
       "https://cdn.test/a.exe"},
#else
      // The manifest is shared: its Windows installer is no update for Linux.
      {"Windows installer URL replaced", "1.5.4", manifest({entry("1.6.0", "https://cdn.test/a.exe")}), "1.6.0"},
      {"Windows installer URL in capitals replaced", "1.5.4", manifest({entry("1.6.0", "https://cdn.test/A.EXE?x=1")}),
       "1.6.0"},
      {"MSI package replaced", "1.5.4", manifest({entry("1.6.0", "https://cdn.test/a.msi")}), "1.6.0"},
#endif
      {"file URL replaced", "1.5.4", manifest({entry("1.6.0", "file:///etc/passwd")}), "1.6.0"},
      {"script URL replaced", "1.5.4", manifest({entry("1.6.0", "javascript:alert(1)")}), "1.6.0"},
      {"ftp URL replaced", "1.5.4", manifest({entry("1.6.0", "ftp://cdn.test/a.exe")}), "1.6.0"},
      {"scheme-relative URL replaced", "1.5.4", manifest({entry("1.6.0", "//cdn.test/a.exe")}), "1.6.0"},
      {"opaque https replaced", "1.5.4", manifest({entry("1.6.0", "https:cdn.test")}), "1.6.0"},
      {"unknown keys ignored", "1.5.4",
       R"([{"version":"1.6.0","level":"critical","date":"2025-06-01","releaseNotes":"Fixes","extra":{"a":[1,{"b":null}]}}])",
       "1.6.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSite site(c.body);
    EventRecorder events;
    // No requestTimeout or delays are given and Start is not called, so the only check is the
    // explicit one below.
    Service svc({.version = c.version, .baseURL = kBase, .fetch = site.Fetch(), .onEvent = events.Handler()});
    auto got = svc.CheckForUpdates(core::Background());
    // A successful result holding an empty optional means "no update"; an error is a different
    // outcome, so the two are asserted separately.
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing the whole list also proves there was exactly one fetch, including for rows that
    // announce nothing.
    EXPECT_EQ(site.URLs(), std::vector<std::string>{"https://updates.test/file-migration/agent-updates.json"});
    if (c.wantVersion == nullptr) {
      EXPECT_FALSE(got->has_value());
      EXPECT_TRUE(events.Events().empty());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const UpdateInfo want{c.wantVersion, "critical", "2025-06-01", "Fixes", c.wantURL};
    EXPECT_EQ(**got, want);
    auto ev = events.Events();
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0].first, kEventUpdateAvailable);
    // The event must carry the same data as the return value, so both are compared with one
    // expected UpdateInfo.
    EXPECT_EQ(ev[0].second, core::Json(want));
  }
}

// One failure shows up as two texts: the event carries the cause alone, and the returned error
// puts "failed to fetch update manifest: " in front of it.
TEST_F(CheckTest, FailuresAreAnnouncedAndReturned) {
  // Forty brackets opened and forty closed make well-formed JSON, so only the limit of 32 levels
  // can be the reason for refusing it.
  std::string deep(40, '[');
  deep += std::string(40, ']');
  struct Case {
    const char* name;
    core::Result<std::string> answer;
    std::string baseURL;
    std::string wantEvent;  // the "error" of "update:error"
    // False for a base URL that is rejected while the request is being built, before the fetch
    // function is reached.
    bool fetched = true;
  };
  // A status error is recognised even inside a wrapper: the one wrapped with "GET" reports just
  // "unexpected status code: 503". Other fetch errors keep their own text behind "failed to fetch
  // manifest: ". Entry numbers in parse errors count from 0, so the bad second entry is "entry 1".
  const std::vector<Case> cases = {
      {"status 404", core::Fail(StatusError(404)), kBase, "unexpected status code: 404"},
      {"status wrapped by the client", core::Fail(core::Wrap("GET", StatusError(503))), kBase,
       "unexpected status code: 503"},
      {"transport", core::Fail("dial tcp: connection refused"), kBase,
       "failed to fetch manifest: dial tcp: connection refused"},
      {"not JSON", std::string("<html>"), kBase, "failed to parse manifest: invalid JSON: …"},
      {"object", std::string(R"({"version":"1.6.0"})"), kBase, "failed to parse manifest: manifest is not a JSON array"},
      {"entry not an object", std::string("[1]"), kBase, "failed to parse manifest: entry 0 is not an object"},
      {"field not a string", std::string(R"([{"version":"1.0.0"},{"version":160}])"), kBase,
       "failed to parse manifest: entry 1: \"version\" is not a string"},
      {"too deep", deep, kBase, "failed to parse manifest: invalid JSON: nested deeper than 32 levels"},
      {"base not http", std::string("[]"), "file:///srv/updates",
       "failed to create request: unsupported protocol scheme \"file\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSite site(c.answer);
    EventRecorder events;
    Service svc({.version = "1.5.4", .baseURL = c.baseURL, .fetch = site.Fetch(), .onEvent = events.Handler()});
    auto got = svc.CheckForUpdates(core::Background());
    ASSERT_FALSE(got);
    expectText(got.error().Message(), "failed to fetch update manifest: " + c.wantEvent);
    auto ev = events.Events();
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0].first, kEventUpdateError);
    // Must stop the test here: reading a missing key as a string on the next line would throw
    // instead of reporting a plain failure.
    ASSERT_TRUE(ev[0].second.contains("error"));
    expectText(ev[0].second["error"].get<std::string>(), c.wantEvent);
    EXPECT_EQ(site.URLs().size(), c.fetched ? 1U : 0U);
  }
  // The capture spans the whole loop, so this finds the line logged by the 404 row.
  EXPECT_NE(logs_->All().find("Updater: failed to check for updates: unexpected status code: 404"),
            std::string::npos);
}

// The site offers 9.0.0 so that a check which did go through would have something to announce.
// Skipping counts as success with no update, not as an error.
TEST_F(CheckTest, DevBuildNeverContactsTheSite) {
  ScriptedSite site(manifest({entry("9.0.0")}));
  EventRecorder events;
  Service svc({.version = "dev", .baseURL = kBase, .fetch = site.Fetch(), .onEvent = events.Handler()});
  auto got = svc.CheckForUpdates(core::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(site.URLs().empty());
  EXPECT_TRUE(events.Events().empty());
  EXPECT_NE(logs_->All().find("Updater: Running dev build, skipping update check"), std::string::npos);
}

// The two services log into the same capture, one finding an update and one up to date. The
// versions appear as supplied, hence "1.5.4" next to "v1.5.4" in the last line even though they
// compare equal.
TEST_F(CheckTest, LogLinesNameBothVersions) {
  {
    ScriptedSite site(manifest({entry("1.6.0")}));
    Service svc({.version = "1.5.4", .baseURL = kBase, .fetch = site.Fetch()});  // no handler: nothing emitted
    ASSERT_TRUE(svc.CheckForUpdates(core::Background()));
  }
  {
    ScriptedSite site(manifest({entry("v1.5.4")}));
    Service svc({.version = "1.5.4", .baseURL = kBase, .fetch = site.Fetch()});
    ASSERT_TRUE(svc.CheckForUpdates(core::Background()));
  }
  const std::string all = logs_->All();
  EXPECT_NE(all.find("Updater: Fetching update manifest from https://updates.test/file-migration/agent-updates.json"),
            std::string::npos);
  EXPECT_NE(all.find("Updater: Update available! Current: 1.5.4, Latest: 1.6.0, Level: critical"), std::string::npos);
  EXPECT_NE(all.find("Updater: Current version 1.5.4 is up to date (latest: v1.5.4)"), std::string::npos);
}

// The fetch sees its limit through the context's deadline. A fetch started at time t may have a
// deadline of at most t + 30 s, and the clock is read again after the check, so the upper bound
// holds however slowly the test runs.
TEST_F(CheckTest, FetchRunsUnderTheRequestTimeLimit) {
  ScriptedSite site("[]");
  Service svc({.version = "1.5.4", .baseURL = kBase, .fetch = site.Fetch(), .requestTimeout = std::chrono::seconds(30)});
  const auto before = core::Clock::now();
  ASSERT_TRUE(svc.CheckForUpdates(core::Background()));
  auto deadline = site.LastDeadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, before);
  EXPECT_LE(*deadline, core::Clock::now() + std::chrono::seconds(30));
}

using testutil::ScopedEnv;

// An unset and an empty variable both fall back to the build's address. Trailing slashes are all
// dropped, so "javascript:alert(1)//" loses both. A base that is not http(s) still gives a
// manifest URL, but its installer URL is empty.
TEST(UpdateSiteTest, BaseURLFromEnvironmentOrBuild) {
  // The build's address gets the same slash trimming as the environment's, otherwise the first two
  // rows would depend on how the build spells it.
  std::string buildBase = build::kUpdateBaseURL;
  while (buildBase.ends_with('/')) buildBase.pop_back();
  struct Case {
    const char* env;  // nullptr: unset
    std::string wantBase;
    std::string wantInstaller;  // "" when the base is not http(s)
  };
  const std::vector<Case> cases = {
      {nullptr, buildBase, buildBase + kInstallerPath},
      {"", buildBase, buildBase + kInstallerPath},
      {"https://cdn.test/fm/", "https://cdn.test/fm", std::string("https://cdn.test/fm") + kInstallerPath},
      {"http://127.0.0.1:8080/file-migration", "http://127.0.0.1:8080/file-migration",
       std::string("http://127.0.0.1:8080/file-migration") + kInstallerPath},
      {"ftp://cdn.test/fm", "ftp://cdn.test/fm", ""},
      {"javascript:alert(1)//", "javascript:alert(1)", ""},
      {"not a url", "not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env == nullptr ? "(unset)" : c.env);
    ScopedEnv env("ORLANK_UPDATE_BASE_URL", c.env);
    EXPECT_EQ(UpdateBaseURL(), c.wantBase);
    EXPECT_EQ(DefaultDownloadURL(), c.wantInstaller);
    // baseURL is left out, so the service has to take its base from the environment or the build.
    Service svc({.version = "1.5.4"});
    EXPECT_EQ(svc.ManifestURL(), c.wantBase + "/agent-updates.json");
    EXPECT_EQ(svc.GetDownloadURL(), c.wantInstaller);
  }
}

TEST(UpdateSiteTest, BuildVersionIsTheDefault) {
  ScriptedSite site(manifest({entry("99999.0.0")}));
  EventRecorder events;
  Service svc({.baseURL = kBase, .fetch = site.Fetch(), .onEvent = events.Handler()});
  auto got = svc.CheckForUpdates(core::Background());
  ASSERT_TRUE(got);
  // A development build checks nothing; a release build sees the newer entry.
  EXPECT_EQ(got->has_value(), std::string(product::kVersion) != "dev");
}

// Only a lower-case "v" counts as already present, so "V1" becomes "vV1". The input is not
// validated: an empty string gives "v".
TEST(NormalizeVersionTest, AddsOneLeadingV) {
  EXPECT_EQ(NormalizeVersion("1.5.4"), "v1.5.4");
  EXPECT_EQ(NormalizeVersion("v1.5.4"), "v1.5.4");
  EXPECT_EQ(NormalizeVersion(""), "v");
  EXPECT_EQ(NormalizeVersion("V1"), "vV1");
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = LogCapture::Install(); }
  void TearDown() override { LogCapture::Uninstall(); }
  std::shared_ptr<LogCapture> logs_;
};

// With delays of 10 and 20 ms, three announcements arrive well inside the recorder's ten-second
// limit. At least three are needed to show that checks repeat after the first one.
TEST_F(ScheduleTest, FirstCheckThenEveryInterval) {
  ScriptedSite site(manifest({entry("1.6.0")}));
  EventRecorder events;
  Service svc({.version = "1.5.4",
               .baseURL = kBase,
               .fetch = site.Fetch(),
               .onEvent = events.Handler(),
               .firstCheckDelay = std::chrono::milliseconds(10),
               .checkInterval = std::chrono::milliseconds(20)});
  svc.Start(core::Background());
  // No memory of earlier results: every check announces the release again.
  ASSERT_TRUE(events.WaitFor(3));
  for (const auto& [name, payload] : events.Events()) EXPECT_EQ(name, kEventUpdateAvailable);
  // Called twice on purpose: stopping a schedule that is already stopped must be harmless.
  svc.Stop();
  svc.Stop();
}

// Stop comes right after Start, normally well before the 20 ms are over, and the first check must
// still happen. The one-hour interval rules out a periodic check as the source of the call.
TEST_F(ScheduleTest, StopLeavesTheFirstCheck) {
  ScriptedSite site("[]");
  Service svc({.version = "1.5.4",
               .baseURL = kBase,
               .fetch = site.Fetch(),
               .firstCheckDelay = std::chrono::milliseconds(20),
               .checkInterval = std::chrono::hours(1)});
  svc.Start(core::Background());
  svc.Stop();
  EXPECT_TRUE(site.WaitCalls(1));
}

// The first check is an hour away, so the three errors can only come from the 15 ms interval. This
// shows both that a failed check does not end the schedule and that periodic checks do not wait
// for the first one.
TEST_F(ScheduleTest, FailingChecksKeepTheSchedule) {
  ScriptedSite site(core::Fail(StatusError(500)));
  EventRecorder events;
  Service svc({.version = "1.5.4",
               .baseURL = kBase,
               .fetch = site.Fetch(),
               .onEvent = events.Handler(),
               .firstCheckDelay = std::chrono::hours(1),
               .checkInterval = std::chrono::milliseconds(15)});
  svc.Start(core::Background());
  ASSERT_TRUE(events.WaitFor(3));
  for (const auto& [name, payload] : events.Events()) {
    EXPECT_EQ(name, kEventUpdateError);
    EXPECT_EQ(payload, core::Json({{"error", "unexpected status code: 500"}}));
  }
}

// The inner block ends the service while the site lives on to be inspected. The pending check must
// be dropped: neither waited for nor run early, which the empty URL list confirms.
TEST_F(ScheduleTest, DestroyingDuringTheFirstDelayDoesNotWaitForIt) {
  // With a real one-hour delay the test would time out if the destructor
  // waited for the delayed check.
  ScriptedSite site("[]");
  {
    Service svc({.version = "1.5.4",
                 .baseURL = kBase,
                 .fetch = site.Fetch(),
                 .firstCheckDelay = std::chrono::hours(1),
                 .checkInterval = std::chrono::hours(1)});
    svc.Start(core::Background());
  }
  EXPECT_TRUE(site.URLs().empty());
}

}  // namespace
}  // namespace orlank::updater
