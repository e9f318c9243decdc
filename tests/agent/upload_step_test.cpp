// The upload step's policies side by side: the same failures run through each
// kind's policy, and what each does with them (attempts, renewals, waits).
#include "agent/upload_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes.h"
#include "http/status.h"

namespace orlank::agent {
namespace {

using std::chrono::seconds;

// One attempt's outcome: a status (0 = success when ok, else a failure
// without a status).
struct Outcome {
  int status;
  bool ok = false;
};
Outcome Ok() { return {200, true}; }
Outcome Status(int s) { return {s}; }
Outcome NoStatus() { return {0}; }

struct Seen {
  std::vector<std::string> urls;  // the URL of each attempt
  std::vector<core::Duration> waits;
  int renewals = 0;
  bool stored = false;
  std::string storedAt;
};

Seen Upload(const UploadPolicy& policy, std::vector<Outcome> script, core::ContextPtr ctx = core::Background()) {
  Seen seen;
  testing::RecordingClock clock;
  size_t next = 0;
  UploadRun run{.policy = policy,
                .put = [&](const std::string& url) -> core::Status {
                  seen.urls.push_back(url);
                  const Outcome o = next < script.size() ? script[next] : Status(599);
                  ++next;
                  if (o.ok) return core::Ok();
                  if (o.status == 0) return core::Fail("connection reset");
                  return core::Fail(http::StatusError(o.status, "upload failed: status " + std::to_string(o.status)));
                },
                .renew = [&]() -> core::Result<std::string> {
                  ++seen.renewals;
                  return "url-" + std::to_string(seen.renewals + 1);
                },
                .sleep = clock.Func(),
                .attrs = {},
                .log = logging::Logger()};
  auto r = RunUpload(ctx, "url-1", run);
  seen.waits = clock.Waits();
  seen.stored = r.has_value();
  if (r) seen.storedAt = *r;
  return seen;
}

TEST(UploadStepTest, ThePoliciesSideBySide) {
  struct Case {
    const char* name;
    const UploadPolicy& policy;
    std::vector<Outcome> script;
    size_t attempts;
    int renewals;
    std::vector<core::Duration> waits;
    bool stored;
  };
  const std::vector<Case> cases = {
      // Server errors: waits that double; the manifest also waits after its last attempt.
      {"part 503s", kZipPartPolicy, {Status(503), Status(503), Status(503), Status(503), Status(503)}, 5, 0,
       {seconds(2), seconds(4), seconds(8), seconds(16)}, false},
      {"cabinet 503s", kCabinetFilePolicy, {Status(503), Status(503), Status(503), Status(503), Status(503)}, 5, 0,
       {seconds(2), seconds(4), seconds(8), seconds(16)}, false},
      {"manifest 503s", kManifestPolicy, {Status(503), Status(503), Status(503)}, 3, 0,
       {seconds(1), seconds(2), seconds(4)}, false},
      {"log 503", kLogPolicy, {Status(503)}, 1, 0, {}, false},
      // A failure without a status: retried by the pipelines' file uploads only.
      {"part reset", kZipPartPolicy, {NoStatus(), Ok()}, 2, 0, {seconds(2)}, true},
      {"cabinet reset", kCabinetFilePolicy, {NoStatus(), Ok()}, 2, 0, {seconds(2)}, true},
      {"manifest reset", kManifestPolicy, {NoStatus(), Ok()}, 1, 0, {}, false},
      {"log reset", kLogPolicy, {NoStatus(), Ok()}, 1, 0, {}, false},
      // 403: a new URL at once, without a wait; the log upload does not renew.
      {"part 403", kZipPartPolicy, {Status(403), Ok()}, 2, 1, {}, true},
      {"manifest 403", kManifestPolicy, {Status(403), Ok()}, 2, 1, {}, true},
      {"log 403", kLogPolicy, {Status(403), Ok()}, 1, 0, {}, false},
      {"manifest 403 on the last attempt", kManifestPolicy, {Status(403), Status(403), Status(403)}, 3, 3, {}, false},
      // Any other client error ends every kind at once.
      {"part 404", kZipPartPolicy, {Status(404)}, 1, 0, {}, false},
      {"cabinet 404", kCabinetFilePolicy, {Status(404)}, 1, 0, {}, false},
      {"manifest 404", kManifestPolicy, {Status(404)}, 1, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen s = Upload(c.policy, c.script);
    EXPECT_EQ(s.urls.size(), c.attempts);
    EXPECT_EQ(s.renewals, c.renewals);
    EXPECT_EQ(s.waits, c.waits);
    EXPECT_EQ(s.stored, c.stored);
    // The URL reported back is the one that took the file.
    if (s.stored) {
      EXPECT_EQ(s.storedAt, s.urls.back());
    }
  }
}

TEST(UploadStepTest, TheCabinetCapsItsWaitsWhereThePartDoesNot) {
  UploadPolicy part = kZipPartPolicy;
  UploadPolicy cabinet = kCabinetFilePolicy;
  part.attempts = cabinet.attempts = 7;
  const std::vector<Outcome> failing(7, Status(500));
  EXPECT_EQ(Upload(part, failing).waits.back(), seconds(64));
  EXPECT_EQ(Upload(cabinet, failing).waits.back(), seconds(16));
}

TEST(UploadStepTest, ACancelledRunStopsAfterTheFailedAttempt) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  const Seen s = Upload(kZipPartPolicy, {Status(503), Ok()}, ctx);
  EXPECT_EQ(s.urls.size(), 1u);
  EXPECT_TRUE(s.waits.empty());
  EXPECT_FALSE(s.stored);
}

}  // namespace
}  // namespace orlank::agent
