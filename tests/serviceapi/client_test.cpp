// The service client against a scripted HTTP server: what goes over the wire,
// the refresh-and-repeat rule, token storage, answers of every shape, and
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "serviceapi/client.h"
#include "serviceapi/reply_util.h"
#include "serviceapi/scripted_server.h"
#include "serviceapi/test_support.h"
#include "core/strings.h"

namespace orlank::serviceapi {
namespace {

using namespace std::chrono_literals;
using testing::CountingStore;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::ScriptedServer;
using testing::SeenRequest;

using testing::decoded;
using testing::errText;
using testing::failureOf;

// The tests give this value to the client through WithClientSecret or ORLANK_CLIENT_SECRET, and
// the constant below is its encoded form. Change the two together, or each comparison with kBasic
// fails, including the one TokenService makes before it renews a token.
constexpr const char* kSecret = "Xq7Lm2Np9Rt4Vw8Yz3Bc6Df1Gh5Jk0";
// base64("orlank_migration_agent:" + kSecret)
const std::string kBasic = "Basic b3JsYW5rX21pZ3JhdGlvbl9hZ2VudDpYcTdMbTJOcDlSdDRWdzhZejNCYzZEZjFHaDVKazA=";

// Returns void, so a void handler can write return json(...) to fill the answer and leave in one
// statement.
void json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// GoogleTest builds a new fixture object for each test, so the server, its list of seen requests
// and the store do not carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  // Tests that loop over a table replace store_ for each case, so their counters start again from
  // zero. A client keeps the store it was built with, so such a test must call client() again
  // after the replacement.
  void SetUp() override { store_ = std::make_shared<CountingStore>(); }
  // Runs after a failed ASSERT as well, so a capture installed by one test does not stay in place
  // for the next.
  void TearDown() override { LogCapture::Uninstall(); }

  // Builds a client on the current store_, with the extra options placed after the three standard
  // ones. The check is an EXPECT because the ASSERT macros return without a value and do not
  // compile in a function that returns one. After a failure the caller gets a null pointer.
  std::shared_ptr<Client> client(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithBaseURL(srv_.URL()), WithCredentialStore(store_), WithClientSecret(kSecret)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = Client::New(std::move(opts));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }

  ScriptedServer srv_;
  std::shared_ptr<CountingStore> store_;
  // Nothing cancels this context, so calls made with it end by an answer, a failure or the
  // client's own time limit. TransportFailures derives a cancellable context from it.
  core::ContextPtr bg_ = core::Background();
};

TEST_F(ClientTest, NewNeedsABaseURLAndStopsAtTheFirstFailingOption) {
  auto none = Client::New({WithCredentialStore(store_)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "BaseURL is required");
  bool laterRan = false;
  // The control character makes the URL invalid, so the first option fails. The second option is a
  // plain lambda that records whether it ran, which shows that New applies options in order and
  // gives up at the first error.
  auto bad = Client::New({WithBaseURL("http://h/\x01"), [&](Client&) -> core::Status {
                            laterRan = true;
                            return core::Ok();
                          }});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(client()->BasicHeader(), kBasic);
}

// No handler is set, so the server's default answer has to decode for the loop to get past its
// first ASSERT. Only the request side is under test here.
TEST_F(ClientTest, HeaderRules) {
  auto c = client();
  c->SetAccessToken("at-1");
  struct Case {
    std::string name;
    std::function<Reply<core::Json>()> call;
    std::string wantAuth;         // "" = no Authorization header
    std::string wantContentType;  // "" = none
  };
  core::Json body = {{"a", 1}};
  core::Values form{{"x", {"1"}}};
  Headers extraAuth{{"Authorization", "Custom abc"}};
  // Method, path and kind of body together decide on the bearer. DoJSON leaves it out for POST
  // /wg/token but sends it with DELETE on the same path, while DoForm leaves it out there even for
  // DELETE. An Authorization header passed by the caller takes the bearer's place instead of being
  // added beside it.
  std::vector<Case> cases = {
      {"GET carries the bearer", [&] { return c->DoJSON(bg_, "GET", "/api/cme/agents", nullptr, nullptr); },
       "Bearer at-1", ""},
      {"JSON body", [&] { return c->DoJSON(bg_, "PATCH", "/api/cme/agents/a", &body, nullptr); },
       "Bearer at-1", "application/json"},
      {"POST /wg/token has no bearer", [&] { return c->DoJSON(bg_, "POST", "/wg/token", nullptr, nullptr); },
       "", ""},
      {"DELETE /wg/token from DoJSON has one",
       [&] { return c->DoJSON(bg_, "DELETE", "/wg/token", nullptr, nullptr); }, "Bearer at-1", ""},
      {"form to /wg/token of any method has none",
       [&] { return c->DoForm(bg_, "DELETE", "/wg/token", &form, nullptr); }, "",
       "application/x-www-form-urlencoded"},
      {"form elsewhere has one", [&] { return c->DoForm(bg_, "POST", "/other", &form, nullptr); },
       "Bearer at-1", "application/x-www-form-urlencoded"},
      {"extra Authorization replaces the bearer",
       [&] { return c->DoJSON(bg_, "GET", "/x", nullptr, &extraAuth); }, "Custom abc", ""},
  };
  for (const auto& tc : cases) {
    srv_.ClearSeen();
    auto r = tc.call();
    ASSERT_TRUE(decoded(r)) << tc.name << ": " << errText(r);
    auto seen = srv_.Seen();
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    const auto& s = seen[0];
    // A header that was not sent has to read as an empty string, so this one comparison covers
    // both the cases that want a value and those that want none.
    EXPECT_EQ(s.Header("Authorization"), tc.wantAuth) << tc.name;
    EXPECT_EQ(s.Header("Content-Type"), tc.wantContentType) << tc.name;
    EXPECT_EQ(s.Header("Accept"), "application/json, text/json, */*;q=0.1") << tc.name;
    EXPECT_EQ(s.Header("User-Agent"), "file-migration-agent/1.0") << tc.name;
    // With an Expect header the sender would wait for an interim 100 answer before sending its
    // body, so none may go out, whether or not there is a body.
    EXPECT_FALSE(s.HasHeader("Expect")) << tc.name;
  }
}

TEST_F(ClientTest, ExtraHeadersAreCanonicalAndCannotInjectLines) {
  auto c = client();
  Headers h{{"x-orlank-trace-id", "t1"}};
  ASSERT_TRUE(decoded(c->DoJSON(bg_, "GET", "/x", nullptr, &h)));
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("X-Orlank-Trace-Id"), "t1");

  // CR LF ends a header line in HTTP, so this value sent as it stands would put a second header,
  // X-Injected, on the wire.
  Headers evil{{"X-Note", "a\r\nX-Injected: 1"}};
  auto r = c->DoJSON(bg_, "GET", "/x", nullptr, &evil);
  EXPECT_FALSE(decoded(r));
  // There is no reply object at all, as opposed to a reply whose body could not be decoded: the
  // call was refused before it reached the server.
  EXPECT_FALSE(r.has_value());
  // The list was not cleared after the first call, so the one entry is that earlier request.
  EXPECT_EQ(srv_.Seen().size(), 1u);
}

TEST_F(ClientTest, BodiesAndEmptyPosts) {
  auto c = client();
  // The member b goes in before a, so that the expected text can tell insertion order from sorted
  // order.
  core::Json body = core::Json::object();
  body["b"] = "<&>";
  body["a"] = 1;
  core::Values form{{"z", {"a b"}}, {"a", {"1", "2"}}};
  ASSERT_TRUE(decoded(c->DoJSON(bg_, "POST", "/j", &body, nullptr)));
  ASSERT_TRUE(decoded(c->DoForm(bg_, "POST", "/f", &form, nullptr)));
  ASSERT_TRUE(decoded(c->DoJSON(bg_, "POST", "/empty", nullptr, nullptr)));
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"b":"\u003c\u0026\u003e","a":1})");
  // Form keys are sorted, a before z, although the form was written the other way round. The
  // values of one key keep their order, and a space becomes a plus sign.
  EXPECT_EQ(seen[1].body, "a=1&a=2&z=a+b");
  EXPECT_EQ(seen[2].body, "");
  // A POST without a body still states a length of zero, but no Content-Type, since there is
  // nothing to describe.
  EXPECT_EQ(seen[2].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[2].HasHeader("Content-Type"));
}

// A service whose access tokens go stale: the bearer must be the current one.
struct TokenService {
  // Guards the token pair and the two counters, because requests can reach the handler on several
  // server threads at once. The atomics below are changed outside this lock.
  std::mutex mu;
  std::string access = "at-0";
  std::string refresh = "rt-0";
  int refreshes = 0;
  // Number in the current token names. It starts at 0 with at-0 and rt-0, and the first accepted
  // refresh moves it to 1, giving at-1 and rt-1.
  int generation = 0;

  // Token requests being served at once, and the most seen.
  std::atomic<int> inRefresh{0}, maxInRefresh{0};
  // How long a token request stays counted before it is answered. Zero keeps the other tests fast;
  // the concurrency test raises it.
  std::chrono::milliseconds refreshDelay{0};

  // Counts token requests before mu is taken. Counted under the lock they would pass one at a
  // time, and maxInRefresh could never rise above 1, however many the client sent at once.
  void Handle(const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/wg/token" && req.method == "POST") {
      int now = ++inRefresh;
      // Raises the maximum without a lock. A failed exchange loads the current value into seen and
      // the test runs again. With now at 2 and seen at 1 it tries to write 2; if another thread
      // has meanwhile written 3, seen becomes 3 and the loop ends without lowering it.
      for (int seen = maxInRefresh; now > seen && !maxInRefresh.compare_exchange_weak(seen, now);) {
      }
      // Widens the window in which an unserialised refresh would overlap.
      std::this_thread::sleep_for(refreshDelay);
      handleLocked(req, res);
      // The count drops before the handler returns. A client that waits for one answer before it
      // sends the next refresh is therefore never counted twice.
      --inRefresh;
      return;
    }
    handleLocked(req, res);
  }

  // Takes mu itself, in spite of its name. The mutex is not recursive, so a caller that already
  // holds it must not come through here.
  void handleLocked(const SeenRequest& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    if (req.path == "/wg/token" && req.method == "POST") {
      auto form = core::ParseQuery(req.body);
      if (req.Header("Authorization") != kBasic || form.Get("grant_type") != "refresh_token") {
        return json(res, 401, R"({"error":"invalid_client"})");
      }
      // Only the newest refresh token is good, and each success below replaces it. A client that
      // sent two refreshes with the same token would get 400 for the second, and a 400 makes the
      // client delete its stored entry.
      if (form.Get("refresh_token") != refresh) return json(res, 400, R"({"error":"invalid_grant"})");
      ++refreshes;
      ++generation;
      access = "at-" + std::to_string(generation);
      refresh = "rt-" + std::to_string(generation);
      return json(res, 200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"("})");
    }
    // Only the bearer of the current generation passes. Once a later refresh has run, a token this
    // service issued itself is answered with 401 like any unknown one.
    if (req.Header("Authorization") != "Bearer " + access) return json(res, 401, R"({"error":"expired"})");
    json(res, 200, R"({"ok":true})");
  }
};

// Follows the three requests of a renewal: the refused call, the refresh with Basic credentials,
// and the repeat with the new bearer and the marker header. The marker is what keeps the repeat
// from starting another refresh.
TEST_F(ClientTest, A401RefreshesOnceAndRepeatsMarked) {
  TokenService svc;
  srv_.SetHandler([&](const SeenRequest& r, httplib::Response& res) { svc.Handle(r, res); });
  auto c = client();
  // No generation of the service has this name, so the first call is certain to be refused, while
  // rt-0 in the store lets the refresh succeed.
  c->SetAccessToken("stale");
  store_->Put("rt-0");
  auto r = c->DoJSON(bg_, "GET", "/api/cme/agents/a1", nullptr, nullptr, true);
  ASSERT_TRUE(decoded(r)) << errText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body["ok"], true);
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer stale");
  EXPECT_FALSE(seen[0].HasHeader("X-Orlank-Retry-After-Refresh"));
  EXPECT_EQ(seen[1].target, "/wg/token");
  EXPECT_EQ(seen[1].Header("Authorization"), kBasic);
  EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=rt-0");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer at-1");
  EXPECT_EQ(seen[2].Header("X-Orlank-Retry-After-Refresh"), "1");
  EXPECT_EQ(c->AccessToken(), "at-1");
  EXPECT_EQ(store_->Token(), "rt-1");  // rotated

  // The repeat answered 401 again comes back as it is: no second refresh.
  srv_.ClearSeen();
  // Refreshes still go through the service while everything else gets 401. The call goes out with
  // at-1, the refresh turns rt-1 into at-2, and the repeat with at-2 is refused, which again makes
  // three requests.
  srv_.SetHandler([&](const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/wg/token") return svc.Handle(req, res);
    json(res, 401, R"({"error":"nope"})");
  });
  r = c->DoJSON(bg_, "GET", "/api/cme/agents/a1", nullptr, nullptr, true);
  ASSERT_TRUE(decoded(r));
  EXPECT_EQ(r->status, 401);
  seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].Header("X-Orlank-Retry-After-Refresh"), "1");
  // Counted over the whole test: one refresh in the first half and one here. A third would mean
  // that the refused repeat had started its own.
  EXPECT_EQ(svc.refreshes, 2);
}

TEST_F(ClientTest, NoRefreshForTheTokenEndpointOrAMarkedRequest) {
  srv_.SetHandler([](const SeenRequest&, httplib::Response& res) { json(res, 401, "{}"); });
  auto c = client();
  // With a usable token in the store a refresh would be possible, so its absence below comes from
  // the rule and not from lack of a token.
  store_->Put("rt-0");
  Headers marked{{"X-Orlank-Retry-After-Refresh", "1"}};
  // The casts are needed because all tuples in the braced list must have one type. A bare nullptr
  // would give a std::nullptr_t element, and the type of the list could not be deduced.
  for (auto [method, path, hdrs] : {std::tuple{"POST", "/wg/token", (Headers*)nullptr},
                                    std::tuple{"DELETE", "/wg/token", (Headers*)nullptr},
                                    std::tuple{"GET", "/x", &marked}}) {
    srv_.ClearSeen();
    auto r = c->DoJSON(bg_, method, path, nullptr, hdrs);
    ASSERT_TRUE(decoded(r));
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(srv_.Seen().size(), 1u) << method << " " << path;
  }
  // The store was not even asked for the refresh token, so the decision falls before any attempt
  // to renew.
  EXPECT_EQ(store_->loads, 0);
}

TEST_F(ClientTest, RefreshOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string stored;                      // before; "" = no entry
    std::optional<std::string> wantStored;   // after
    // Tells an entry left alone from one rewritten with the same value, which looks identical in
    // wantStored.
    int wantSaves;
    std::string wantErr;                     // "" = success
    std::string wantAccess;
  };
  // A 400 or 401 means that the refresh token itself was refused, so the entry goes. A 5xx says
  // nothing about the token, so it stays for a later try. A 200 without an access token counts as
  // a failure, and the rotated token that came with it is not saved either.
  const std::vector<Case> cases = {
      {"rotated token replaces the entry", 200, R"({"access_token":"new","refresh_token":"rt-2"})", "rt-1", "rt-2",
       1, "", "new"},
      {"same token leaves it untouched", 200, R"({"access_token":"new","refresh_token":"rt-1"})", "rt-1", "rt-1", 0,
       "", "new"},
      {"no token leaves it untouched", 200, R"({"access_token":"new"})", "rt-1", "rt-1", 0, "", "new"},
      {"missing access token", 200, R"({"refresh_token":"rt-2"})", "rt-1", "rt-1", 0,
       "refresh response missing access_token", "old"},
      {"empty answer", 200, "", "rt-1", "rt-1", 0, "refresh response missing access_token", "old"},
      {"400 deletes the entry", 400, R"({"error":"invalid_grant"})", "rt-1", std::nullopt, 0,
       "refresh_token exchange failed: 400 Bad Request", "old"},
      {"401 deletes the entry", 401, R"({"error":"invalid_client"})", "rt-1", std::nullopt, 0,
       "refresh_token exchange failed: 401 Unauthorized", "old"},
      {"500 keeps the entry", 500, R"({"error":"down"})", "rt-1", "rt-1", 0,
       "refresh_token exchange failed: 500 Internal Server Error", "old"},
      {"503 keeps the entry", 503, "", "rt-1", "rt-1", 0, "refresh_token exchange failed: 503 Service Unavailable",
       "old"},
      {"nothing stored: nothing sent", 200, "{}", "", std::nullopt, 0,
       "no refresh_token available: credential not found", "old"},
  };
  for (const auto& tc : cases) {
    store_ = std::make_shared<CountingStore>();
    // Put fills the store without counting as a save: cases that are seeded here and then left
    // alone expect saves to be 0.
    if (!tc.stored.empty()) store_->Put(tc.stored);
    srv_.ClearSeen();
    srv_.SetHandler([&](const SeenRequest&, httplib::Response& res) { json(res, tc.status, tc.body); });
    auto c = client();
    c->SetAccessToken("old");
    auto st = c->RefreshAccessToken(bg_);
    EXPECT_EQ(st ? "" : st.error().Message(), tc.wantErr) << tc.name;
    EXPECT_EQ(store_->Token(), tc.wantStored) << tc.name;
    EXPECT_EQ(store_->saves, tc.wantSaves) << tc.name;
    // After a failed refresh the old access token stays in memory; only a success replaces it.
    EXPECT_EQ(c->AccessToken(), tc.wantAccess) << tc.name;
    EXPECT_EQ(srv_.Seen().size(), tc.stored.empty() ? 0u : 1u) << tc.name;
  }
  // An empty stored token is as good as none.
  store_->Put("");
  // Loading succeeds here and gives an empty string, so the message lacks the "credential not
  // found" ending that the table expects when there is no entry.
  auto st = client()->RefreshAccessToken(bg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no refresh_token available");
}

// A rotated token of this length does not get stored, yet the refresh still succeeds: the client
// uses the new access token and the previous entry stays as it was.
TEST_F(ClientTest, AnOversizedRotatedTokenKeepsTheOldEntryAndSignsIn) {
  const std::string huge(2561, 'r');
  srv_.SetHandler([&](const SeenRequest&, httplib::Response& res) {
    json(res, 200, R"({"access_token":"new","refresh_token":")" + huge + R"("})");
  });
  store_->Put("rt-1");
  auto c = client();
  ASSERT_TRUE(c->RefreshAccessToken(bg_));
  EXPECT_EQ(c->AccessToken(), "new");
  EXPECT_EQ(store_->Token(), "rt-1");
}

TEST_F(ClientTest, RedirectsAreReturnedNotFollowed) {
  srv_.SetHandler([&](const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/elsewhere") return json(res, 200, "{}");
    res.status = 302;
    // The target is this same server, so a client that followed the redirect would show up as a
    // second request and return 200 instead of 302.
    res.set_header("Location", srv_.URL() + "/elsewhere");
  });
  auto r = client()->DoJSON(bg_, "GET", "/wg/users/0", nullptr, nullptr, true);
  ASSERT_TRUE(decoded(r));
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->statusText, "302 Found");
  // Looked up in lower case although the server sent Location, so the reply's header lookup must
  // ignore case.
  EXPECT_EQ(r->Header("location"), srv_.URL() + "/elsewhere");
  EXPECT_EQ(srv_.Seen().size(), 1u);
  EXPECT_TRUE(r->body.is_null());
}

TEST_F(ClientTest, AnswersOfEveryShape) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string contentType;
    bool wantErr;
    std::string wantLine;  // the plain-logger line, "" = none
  };
  const std::string longText(300, 'x');
  // Whether an answer decodes depends on its body, not on its status: a 500 with JSON is a normal
  // reply, and an empty body decodes to null. An undecodable body gives an error and one log line
  // quoting at most its first 200 bytes, so 300 characters are logged as 200.
  const std::vector<Case> cases = {
      {"empty 200", 200, "", "application/json", false, ""},
      {"JSON 500", 500, R"({"error":"boom"})", "application/json", false, ""},
      {"plain-text 500", 500, "upstream failed", "text/plain", true,
       "AuthClient: Non-JSON response (status=500, ct=text/plain): \"upstream failed\"\n"},
      {"long HTML 502 is cut at 200 bytes", 502, longText, "text/html", true,
       "AuthClient: Non-JSON response (status=502, ct=text/html): \"" + std::string(200, 'x') + "\"\n"},
      // 100,000 nested arrays are refused, not built (nor recursed over).
      {"deeply nested JSON 200", 200, std::string(100000, '[') + std::string(100000, ']'),
       "application/json", true,
       "AuthClient: Non-JSON response (status=200, ct=application/json): \"" + std::string(200, '[') +
           "\"\n"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    auto logs = LogCapture::Install();
    srv_.SetHandler([&](const SeenRequest&, httplib::Response& res) {
      res.status = tc.status;
      if (!tc.body.empty()) res.set_content(tc.body, tc.contentType.c_str());
    });
    auto r = c->DoJSON(bg_, "GET", "/api/cme/agents", nullptr, nullptr, true);
    // Even when decoding fails there is a reply with the status in it. Callers can thus tell an
    // unreadable answer from a request that got no answer, where has_value() is false.
    ASSERT_TRUE(r.has_value()) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(!decoded(r), tc.wantErr) << tc.name;
    if (tc.body.empty()) {
      EXPECT_TRUE(r->body.is_null()) << tc.name;
    } else if (!tc.wantErr) {
      EXPECT_EQ(r->body["error"], "boom") << tc.name;
    }
    auto lines = logs->Lines();
    if (tc.wantLine.empty()) {
      EXPECT_TRUE(lines.empty()) << tc.name << ": " << logs->All();
    } else {
      ASSERT_EQ(lines.size(), 1u) << tc.name;
      // Only the end of the line is compared, so whatever the logger writes in front of the
      // message does not matter.
      EXPECT_TRUE(core::HasSuffix(lines[0], tc.wantLine)) << tc.name << ": " << lines[0];
    }
  }
  // A form request logs an undecodable answer only under debug logging.
  auto logs = LogCapture::Install();
  srv_.SetHandler([](const SeenRequest&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>", "text/html");
  });
  auto r = c->DoForm(bg_, "POST", "/wg/token", nullptr, nullptr, true);
  EXPECT_FALSE(decoded(r));
  EXPECT_TRUE(logs->Lines().empty());
}

TEST_F(ClientTest, BaseURLPathIsReplacedByTheAPIPath) {
  // The base URL carries a path and a query on purpose. The request must arrive at /api/cme/agents
  // alone, so both are dropped and not joined to the API path.
  ScopedEnv base("ORLANK_BASE_URL", (srv_.URL() + "/app/v2?x=1").c_str());
  // The option names another host, yet the request below reaches the scripted server, so the
  // environment variable wins over the option.
  auto c = Client::NewFromEnv({WithCredentialStore(store_), WithBaseURL("http://wrong.example")});
  ASSERT_TRUE(c) << c.error().Message();
  // Nothing stored: the start-up refresh sends nothing.
  EXPECT_TRUE(srv_.Seen().empty());
  (void)(*c)->ListAgents(bg_);  // only the request's target matters
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/cme/agents");
}

TEST_F(ClientTest, NewFromEnvSignsInWithAStoredToken) {
  TokenService svc;
  srv_.SetHandler([&](const SeenRequest& r, httplib::Response& res) { svc.Handle(r, res); });
  store_->Put("rt-0");
  ScopedEnv base("ORLANK_BASE_URL", srv_.URL().c_str());
  ScopedEnv secret("ORLANK_CLIENT_SECRET", kSecret);
  auto c = Client::NewFromEnv({WithCredentialStore(store_)});
  ASSERT_TRUE(c);
  // No call has been made yet. NewFromEnv itself exchanged the stored rt-0, which moved the
  // service from generation 0 to 1.
  EXPECT_EQ((*c)->AccessToken(), "at-1");
  EXPECT_EQ((*c)->BasicHeader(), kBasic);
  EXPECT_TRUE((*c)->CheckSignIn(bg_).value_or(false));
}

TEST_F(ClientTest, EndpointRequests) {
  auto c = client();
  // The fields are status, message and upload key, in that order. An empty one is left out of the
  // JSON, as the expected bodies in the table show.
  PatchAgentRequest uploaded{std::string(PatchStatusUploaded), "", "tenant/agent/manifest.json"};
  PatchAgentRequest failedReq{std::string(PatchStatusError), "disk full", ""};
  struct Case {
    std::string name;
    // The results are dropped, since the default answer need not fit the record an endpoint
    // expects. Only the request that went out is compared.
    std::function<void()> call;
    std::string method, target, body;
  };
  // An id is escaped as one path segment, so a/b c becomes a%2Fb%20c and cannot add a path level.
  // In the query a space becomes a plus sign and & becomes %26. The sign-in case sets an access
  // token first, because without any token CheckSignIn sends nothing and the loop expects one
  // request.
  const std::vector<Case> cases = {
      {"list", [&] { (void)c->ListAgents(bg_); }, "GET", "/api/cme/agents", ""},
      {"register", [&] { (void)c->RegisterAgent(bg_); }, "POST", "/api/cme/agents", R"({"action":"register"})"},
      {"instruction", [&] { (void)c->GetAgentInstruction(bg_, "a1"); }, "GET", "/api/cme/agents/a1", ""},
      {"id is one segment", [&] { (void)c->GetAgentInstruction(bg_, "a/b c"); }, "GET", "/api/cme/agents/a%2Fb%20c", ""},
      {"patch uploaded", [&] { (void)c->PatchAgent(bg_, "a1", uploaded); }, "PATCH", "/api/cme/agents/a1",
       R"({"status":"uploaded","upload_key":"tenant/agent/manifest.json"})"},
      {"patch error", [&] { (void)c->PatchAgent(bg_, "a1", failedReq); }, "PATCH", "/api/cme/agents/a1",
       R"({"status":"error","message":"disk full"})"},
      {"presign", [&] { (void)c->GetPresignedURL(bg_, "a1", "manifest"); }, "GET", "/api/cme/agents/a1/url?type=manifest",
       ""},
      {"presign with name", [&] { (void)c->GetPresignedURLWithFilename(bg_, "a1", "package", "a b&c.zip"); }, "GET",
       "/api/cme/agents/a1/url?type=package&filename=a+b%26c.zip", ""},
      {"unregister", [&] { (void)c->UnregisterAgent(bg_, "a1"); }, "DELETE", "/api/cme/agents/a1", ""},
      {"current user", [&] { (void)c->GetCurrentUser(bg_); }, "GET", "/wg/users/0", ""},
      {"logout", [&] { (void)c->Logout(bg_); }, "DELETE", "/wg/token", ""},
      {"sign-in check", [&] { c->SetAccessToken("at"); (void)c->CheckSignIn(bg_); }, "GET", "/wg/users/0", ""},
  };
  for (const auto& tc : cases) {
    srv_.ClearSeen();
    tc.call();
    auto seen = srv_.Seen();
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].method, tc.method) << tc.name;
    EXPECT_EQ(seen[0].target, tc.target) << tc.name;
    EXPECT_EQ(seen[0].body, tc.body) << tc.name;
  }
}

TEST_F(ClientTest, EndpointChecksFailBeforeSending) {
  auto c = client();
  struct Case {
    std::string name;
    std::function<std::optional<core::Error>()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"instruction without id", [&] { return failureOf(c->GetAgentInstruction(bg_, "")); }, "agentID is required"},
      {"patch without id", [&] { return failureOf(c->PatchAgent(bg_, "", {})); }, "agentID is required"},
      {"presign without type", [&] { return failureOf(c->GetPresignedURL(bg_, "a1", "")); }, "file type is required"},
      {"presign without id", [&] { return failureOf(c->GetPresignedURL(bg_, "", "log")); }, "agentID is required"},
      {"name missing", [&] { return failureOf(c->GetPresignedURLWithFilename(bg_, "a1", "package", "")); },
       "filename is required"},
      {"slash", [&] { return failureOf(c->GetPresignedURLWithFilename(bg_, "a1", "package", "a/b.zip")); },
       "filename must not contain path separators"},
      {"backslash", [&] { return failureOf(c->GetPresignedURLWithFilename(bg_, "a1", "package", "a\\b.zip")); },
       "filename must not contain path separators"},
      {"unregister without id",
       [&]() -> std::optional<core::Error> {
         // UnregisterAgent returns a bare status and not a reply, so its error is taken out by
         // hand here.
         auto st = c->UnregisterAgent(bg_, "");
         return st ? std::nullopt : std::optional<core::Error>(st.error());
       },
       "agentID is required"},
  };
  for (const auto& tc : cases) {
    auto err = tc.call();
    ASSERT_TRUE(err.has_value()) << tc.name;
    EXPECT_EQ(err->Message(), tc.want) << tc.name;
  }
  // Checked once after the loop, as the list is never cleared: a single request from any case
  // would show.
  EXPECT_TRUE(srv_.Seen().empty());
}

TEST_F(ClientTest, EndpointAnswers) {
  auto c = client();
  srv_.SetHandler([](const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/api/cme/agents" && req.method == "GET") {
      return json(res, 200, R"([{"agent_id":"a1","hostname":"PC-01"},{"agent_id":"a2"}])");
    }
    if (req.path == "/api/cme/agents" && req.method == "POST") {
      // A 409 whose body fits the record is still a decoded reply, so the caller reads the action
      // from it and judges the status itself.
      return json(res, 409, R"({"agent_id":"","source":"","action":"wait","intermediary_depth":0})");
    }
    if (req.path == "/api/cme/agents/a1") {
      return json(res, 200,
                  R"({"action":"extract","extract":{"id":"e1","files":12},"stats":{"agents":1,"folders_done":2,)"
                  R"("files_done":3,"folders_todo":4,"files_todo":5},"intermediary_depth":1,"extra":"ignored"})");
    }
    // The action is a number where the record holds a string, so decoding fails, while the reply
    // below still carries status 200.
    if (req.path == "/api/cme/agents/bad") return json(res, 200, R"({"action":7})");
    if (req.path == "/api/cme/agents/gone") {
      res.status = 404;
      return;
    }
    if (req.path == "/api/cme/agents/a1/url") return json(res, 200, R"({"url":"https://s/x?sig=1"})");
    json(res, 204, "");
  });
  auto list = c->ListAgents(bg_);
  ASSERT_TRUE(decoded(list));
  ASSERT_EQ(list->body.size(), 2u);
  EXPECT_EQ(list->body[0]["hostname"], "PC-01");

  auto reg = c->RegisterAgent(bg_);
  ASSERT_TRUE(decoded(reg)) << errText(reg);
  EXPECT_EQ(reg->status, 409);
  EXPECT_EQ(reg->body.action, "wait");

  auto ins = c->GetAgentInstruction(bg_, "a1");
  ASSERT_TRUE(decoded(ins));
  AgentInstructionResponse want;
  want.action = "extract";
  // The two answers differ in shape from their record in one point: the member named extra has no
  // field, and it must be skipped without an error.
  want.extract = AgentExtract{"e1", 12};
  want.stats = AgentStats{1, 2, 3, 4, 5};
  want.intermediaryDepth = 1;
  EXPECT_EQ(ins->body, want);

  auto bad = c->GetAgentInstruction(bg_, "bad");
  EXPECT_FALSE(decoded(bad));
  EXPECT_EQ(bad->status, 200);

  auto gone = c->GetAgentInstruction(bg_, "gone");
  ASSERT_TRUE(decoded(gone));
  EXPECT_EQ(gone->status, 404);
  // An empty body leaves the record at its default values, so callers have to look at the status
  // before they rely on the fields.
  EXPECT_EQ(gone->body, AgentInstructionResponse{});

  EXPECT_EQ(c->GetPresignedURL(bg_, "a1", "log")->body.url, "https://s/x?sig=1");
  EXPECT_TRUE(c->UnregisterAgent(bg_, "other"));  // 204
  // Unlike the record endpoints, unregister turns an unexpected status into an error: 204 passes,
  // while 404 fails although the request itself went through.
  auto st = c->UnregisterAgent(bg_, "gone");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected status 404 from unregister");
}

TEST_F(ClientTest, ExchangeAuthCode) {
  struct Case {
    std::string name;
    int status;
    std::string body, contentType;
    std::string wantErr;  // prefix; "" = success
    std::string wantAccess;
    std::optional<std::string> wantStored;
  };
  // The order of the checks shows in the messages. The body is decoded first, so a 400 with HTML
  // reports invalid JSON and not the status; then the status is judged, then the access token. A
  // missing refresh token is no failure, it only leaves nothing in the store.
  const std::vector<Case> cases = {
      {"tokens stored", 200, R"({"access_token":"at-x","refresh_token":"rt-x","token_type":"Bearer"})",
       "application/json", "", "at-x", "rt-x"},
      {"no refresh token: this run only", 200, R"({"access_token":"at-x"})", "application/json", "", "at-x",
       std::nullopt},
      {"400 with JSON", 400, R"({"error":"invalid_grant"})", "application/json",
       "authorization_code exchange failed: 400 Bad Request", "", std::nullopt},
      {"400 with HTML fails decoding first", 400, "<html>bad</html>", "text/html", "invalid JSON", "", std::nullopt},
      {"no access token", 200, R"({"refresh_token":"rt-x"})", "application/json",
       "token response missing access_token", "", std::nullopt},
      {"not an object", 200, R"(["at"])", "application/json", "token response parse error: ", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    store_ = std::make_shared<CountingStore>();
    srv_.ClearSeen();
    srv_.SetHandler([&](const SeenRequest&, httplib::Response& res) {
      res.status = tc.status;
      res.set_content(tc.body, tc.contentType.c_str());
    });
    auto c = client();
    auto st = c->ExchangeAuthCode(bg_, "code-123", "verifier-456");
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_TRUE(core::HasPrefix(st.error().Message(), tc.wantErr)) << tc.name << ": " << st.error().Message();
    }
    EXPECT_EQ(c->AccessToken(), tc.wantAccess) << tc.name;
    EXPECT_EQ(store_->Token(), tc.wantStored) << tc.name;
    auto seen = srv_.Seen();
    // A failed exchange is not repeated: each case sends exactly one request.
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/wg/token");
    EXPECT_EQ(seen[0].body, "code=code-123&code_verifier=verifier-456&grant_type=authorization_code");
    EXPECT_EQ(seen[0].Header("Authorization"), kBasic);
  }
}

TEST_F(ClientTest, ClearTokens) {
  auto c = client();
  c->SetAccessToken("at");
  store_->Put("rt");
  // Drops both the access token in memory and the refresh token in the store, so a later call has
  // nothing left to renew with.
  c->ClearTokens(bg_);
  EXPECT_EQ(c->AccessToken(), "");
  EXPECT_FALSE(store_->Token());
  c->ClearTokens(bg_);  // nothing left to delete: ignored
  EXPECT_TRUE(c->AccessToken().empty());
}

TEST_F(ClientTest, CookiesLiveInMemoryForTheClient) {
  srv_.SetHandler([](const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/set") res.set_header("Set-Cookie", "sid=abc; Path=/");
    json(res, 200, "{}");
  });
  auto c = client();
  ASSERT_TRUE(decoded(c->DoJSON(bg_, "GET", "/set", nullptr, nullptr)));
  ASSERT_TRUE(decoded(c->DoJSON(bg_, "GET", "/next", nullptr, nullptr)));
  // A second client on the same server and store sends no cookie, so the jar belongs to the client
  // object and is not shared.
  auto other = client();
  ASSERT_TRUE(decoded(other->DoJSON(bg_, "GET", "/next", nullptr, nullptr)));
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Header("Cookie"), "sid=abc");
  EXPECT_FALSE(seen[2].HasHeader("Cookie"));
}

TEST_F(ClientTest, CheckSignInTellsSignedOutFromUnreachable) {
  struct Case {
    std::string name;
    std::string access;       // held before; "" = none
    std::string stored;       // refresh token stored before; "" = none
    int userStatus;           // answer of GET /wg/users/0
    int tokenStatus;          // answer of the refresh
    // Three outcomes: true is signed in, false is proven signed out, and an error means that the
    // service gave no usable verdict. Treating the last as false would sign a user out over an
    // outage.
    std::optional<bool> want; // nullopt: an error
    size_t wantRequests;
    std::string wantErr = "";
  };
  // A 401 alone does not settle the matter; the refresh does. Refused with 400, or impossible for
  // lack of a stored token, it proves signed out. Failing with 503 it proves nothing, so the
  // original 401 is reported as an error. The request counts tell whether a refresh was tried.
  std::vector<Case> cases = {
      {"no token at all: signed out, nothing sent", "", "", 200, 200, false, 0},
      {"accepted", "at", "rt", 200, 200, true, 1},
      {"401 and the refresh refused: signed out", "at", "rt", 401, 400, false, 2},
      {"401 without a refresh token: signed out", "at", "", 401, 200, false, 1},
      {"401 and the refresh failing on the service: unproven", "at", "rt", 401, 503, std::nullopt, 2,
       "unexpected status 401 Unauthorized"},
      {"a 5xx answer: unproven", "at", "rt", 503, 200, std::nullopt, 1, "unexpected status 503 Service Unavailable"},
  };
  for (const auto& tc : cases) {
    srv_.ClearSeen();
    store_ = std::make_shared<CountingStore>();
    if (!tc.stored.empty()) store_->Put(tc.stored);
    srv_.SetHandler([&](const SeenRequest& req, httplib::Response& res) {
      if (req.path == "/wg/token") return json(res, tc.tokenStatus, tc.tokenStatus == 200 ? R"({"access_token":"at-2"})" : "{}");
      // A refreshed token is accepted; the old one gets the scripted answer.
      if (req.Header("Authorization") == "Bearer at-2") return json(res, 200, "{}");
      json(res, tc.userStatus, "{}");
    });
    auto c = client();
    c->SetAccessToken(tc.access);
    auto r = c->CheckSignIn(bg_);
    if (tc.want) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(*r, *tc.want) << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.wantErr) << tc.name;
    }
    EXPECT_EQ(srv_.Seen().size(), tc.wantRequests) << tc.name;
  }

  // Nothing listening: unproven, with the transport's text.
  std::string deadURL;
  {
    // The server lives only within this block. Its destructor frees the port, and the saved URL
    // then points to where nothing listens.
    ScriptedServer gone;
    deadURL = gone.URL();
  }
  // The stored token matters: with neither an access nor a refresh token the check would answer
  // signed out without trying the network.
  store_->Put("rt");
  auto dead = Client::New({WithBaseURL(deadURL), WithCredentialStore(store_)});
  ASSERT_TRUE(dead);
  auto r = (*dead)->CheckSignIn(bg_);
  ASSERT_FALSE(r);
  // The text after the prefix comes from the transport and can differ between platforms, so it is
  // not compared.
  EXPECT_TRUE(core::HasPrefix(r.error().Message(), "Get \"" + deadURL + "/wg/users/0\": ")) << r.error().Message();
}

// A 401 speaks of the agent only when a renewed token met it too; one the
// refresh could not renew comes back marked, whatever the refresh met.
TEST_F(ClientTest, A401ComesBackMarkedWhenTheRefreshDidNotGoThrough) {
  struct Case {
    std::string name;
    std::string stored;  // refresh token stored before; "" = none
    int tokenStatus;     // answer of the refresh
    // Used only when the refresh yields a token; in the other cases no request carries at-2.
    int renewedStatus;   // answer of the repeat with the renewed token
    bool wantUnrenewed;
  };
  // In the first case at is refused, the refresh yields at-2 and the repeat is refused too, so the
  // 401 is final and unmarked. In the others no renewed token was ever tried, so the mark is set.
  const std::vector<Case> cases = {
      {"renewed, and the repeat refused too", "rt", 200, 401, false},
      {"the refresh refused", "rt", 400, 200, true},
      {"no refresh token stored", "", 200, 200, true},
      {"the refresh failing on the service", "rt", 503, 200, true},
  };
  for (const auto& tc : cases) {
    store_ = std::make_shared<CountingStore>();
    if (!tc.stored.empty()) store_->Put(tc.stored);
    srv_.SetHandler([&](const SeenRequest& req, httplib::Response& res) {
      if (req.path == "/wg/token") return json(res, tc.tokenStatus, tc.tokenStatus == 200 ? R"({"access_token":"at-2"})" : "{}");
      if (req.Header("Authorization") == "Bearer at-2") return json(res, tc.renewedStatus, "{}");
      json(res, 401, "{}");
    });
    auto c = client();
    c->SetAccessToken("at");
    // Through a record endpoint: the mark survives the decoding into the record.
    auto r = c->GetAgentInstruction(bg_, "a1");
    // A failed refresh does not turn the call into an error: the caller still gets the original
    // 401 as a reply, with the mark telling it why.
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, 401) << tc.name;
    EXPECT_EQ(r->unrenewed, tc.wantUnrenewed) << tc.name;
  }
}

TEST_F(ClientTest, TransportFailures) {
  // Unreachable: a port nothing listens on.
  std::string deadURL;
  {
    ScriptedServer gone;
    deadURL = gone.URL();
  }
  auto dead = Client::New({WithBaseURL(deadURL), WithCredentialStore(store_)});
  ASSERT_TRUE(dead);
  auto r = (*dead)->DoJSON(bg_, "GET", "/wg/users/0", nullptr, nullptr);
  EXPECT_FALSE(decoded(r));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(core::HasPrefix(errText(r), "Get \"" + deadURL + "/wg/users/0\": ")) << errText(r);
  // An error and a plain false both pass here. What counts is that an unreachable service is never
  // taken for a signed-in user.
  EXPECT_FALSE((*dead)->CheckSignIn(bg_).value_or(false));

  srv_.SetHandler([](const SeenRequest&, httplib::Response& res) {
    // The handler takes 600 ms, and both waits below must end within 550 ms. They should stop
    // after about 100 ms and 50 ms, so the bound leaves room for a slow machine and still proves
    // that the client did not wait for the answer.
    std::this_thread::sleep_for(600ms);
    json(res, 200, "{}");
  });
  // The per-request limit.
  auto slow = client({WithRequestTimeout(100ms)});
  auto t0 = std::chrono::steady_clock::now();
  r = slow->DoJSON(bg_, "GET", "/slow", nullptr, nullptr);
  EXPECT_FALSE(decoded(r));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms);

  // Cancellation by the Context ends the wait at once.
  auto c = client();
  auto [ctx, cancel] = core::WithCancel(bg_);
  // The init-capture copies cancel into an ordinary variable, because C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  t0 = std::chrono::steady_clock::now();
  r = c->DoJSON(ctx, "GET", "/slow", nullptr, nullptr);
  // Joined before the ASSERT, which returns from the test when it fails. Destroying a thread that
  // is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(decoded(r));
  EXPECT_TRUE(r.error().Is(core::kCanceled)) << errText(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms);

  // An already finished context sends nothing.
  srv_.ClearSeen();
  // The same context was cancelled above and stays so; the call must notice this before it opens a
  // request.
  r = c->DoJSON(ctx, "GET", "/x", nullptr, nullptr);
  EXPECT_TRUE(r.error().Is(core::kCanceled));
  EXPECT_TRUE(srv_.Seen().empty());
}

TEST_F(ClientTest, ConcurrentUnauthorizedRequestsRefreshOneAfterAnother) {
  TokenService svc;
  // Without a delay, token requests sent at the same time might be served so quickly that they
  // never overlap, and the check on maxInRefresh would prove little.
  svc.refreshDelay = 20ms;
  srv_.SetHandler([&](const SeenRequest& r, httplib::Response& res) { svc.Handle(r, res); });
  store_->Put("rt-0");
  auto c = client();
  c->SetAccessToken("stale");
  constexpr int kRequests = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto r = c->DoJSON(bg_, "GET", "/api/cme/agents/a1", nullptr, nullptr);
      if (decoded(r) && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Every refresh used the token the one before it stored, so none was refused
  // (a stale refresh token would have deleted the entry).
  EXPECT_GE(svc.refreshes, 1);
  // The client must send its refreshes one at a time. Two at once would present the same refresh
  // token, and the service accepts each only once.
  EXPECT_EQ(svc.maxInRefresh.load(), 1);
  // Store, client and service must agree on the last pair. A refresh that finished late and wrote
  // older tokens over newer ones would show here.
  EXPECT_EQ(store_->Token(), svc.refresh);
  EXPECT_EQ(c->AccessToken(), svc.access);
  // A request whose repeat met a token already replaced by a later refresh
  // gets that 401; the rest succeed.
  EXPECT_GE(ok.load(), 1);
  for (const auto& s : srv_.Seen()) {
    if (s.path == "/wg/token") {
      EXPECT_EQ(s.Header("Authorization"), kBasic);
    }
  }
}

TEST_F(ClientTest, DebugLoggingNeverShowsSecrets) {
  ScopedEnv debug("ORLANK_AUTH_DEBUG", "1");
  TokenService svc;
  srv_.SetHandler([&](const SeenRequest& req, httplib::Response& res) {
    // The service knows only the refresh_token grant and would answer a code exchange with 401, so
    // it is answered here with the current pair. The body starts with code= because form keys are
    // sent in sorted order.
    if (req.path == "/wg/token" && core::HasPrefix(req.body, "code=")) {
      std::lock_guard lk(svc.mu);
      return json(res, 200, R"({"access_token":")" + svc.access + R"(","refresh_token":")" + svc.refresh + R"("})");
    }
    svc.Handle(req, res);
  });
  // Installed before the client is built, so lines written during construction are searched too.
  auto logs = LogCapture::Install();
  auto c = client();
  ASSERT_TRUE(c->ExchangeAuthCode(bg_, "code-SECRET-1", "verifier-SECRET-2"));
  // Replaces the token from the exchange with one the service refuses. The next call therefore
  // logs a refused request, a refresh and a repeat, and all three are searched for secrets.
  c->SetAccessToken("expired-token-SECRET-3");
  core::Json body = {{"password", "pw-SECRET-4"}, {"name", "visible"}};
  auto r = c->DoJSON(bg_, "POST", "/api/cme/agents", &body, nullptr);
  ASSERT_TRUE(decoded(r));
  ASSERT_EQ(svc.refreshes, 1);
  Headers h{{"Authorization", "Bearer extra-SECRET-5"}};
  // Only what the request leaves in the log matters here.
  (void)c->DoJSON(bg_, "GET", "/api/cme/agents", nullptr, &h);

  const std::string all = logs->All();
  // The word SECRET is part of each numbered literal above, so one search covers them all. The
  // tokens and the client secret are looked for by value, and substr(6) drops the "Basic " prefix
  // to find the encoded credentials on their own.
  for (const std::string& secret : {std::string("SECRET"), std::string("at-0"), std::string("at-1"),
                                    std::string("rt-0"), std::string("rt-1"), std::string(kSecret),
                                    kBasic.substr(6)}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
  }
  // An empty log would pass the search above, so these lines prove that debug logging was on and
  // that the sensitive places were written in redacted form.
  for (const std::string& want : std::vector<std::string>{"AuthClient: Form body (redacted potential secrets)",
                                  "PKCE Exchange Response: status=200", "AuthClient: Request body (redacted): ",
                                  "\"password\":\"***redacted***\"", "AuthClient: Header Authorization: ***redacted***",
                                  "AuthClient: Response POST " + srv_.URL() + "/api/cme/agents -> 200",
                                  "AuthClient: POST " + srv_.URL() + "/wg/token (form)"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << " missing in:\n" << all;
  }
}

}  // namespace
}  // namespace orlank::serviceapi
