// The service's instruction fetch, cache, poll replies and status updates,
// against a scripted agent API on loopback: the tests decide what each
// request is answered with and when, and count what the service sent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "hub/service.h"
#include "core/json.h"
#include "devservice/server.h"
#include "platform/credential_store.h"
#include "recorders.h"

namespace orlank::hub {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::LogRecorder;
using testing::WaitFor;

constexpr const char* kAgent = "a1";

struct Reply {
  int status = 200;
  std::string body;
  // Held this long before answering (a slow service).
  std::chrono::milliseconds delay{0};
};

// Answers GET and PATCH of /api/cme/agents/{id} (and the registration, the
// upload URLs and the agent list) with what the test scripts,
// numbering each method's requests from 1, and GET /wg/users/0 with a user.
// Requests of one method can be held until a number of them arrived, so that
// concurrent callers are known to be past a point.
class ScriptedAPI {
 public:
  using Script = std::function<Reply(int n)>;

  ScriptedAPI() {
    // Enough workers for every held request plus the ones still to come.
    srv_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    srv_.Get("/wg/users/0", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"users":{"tenant_id":"t1"}})", "application/json");
    });
    // The refresh, scripted as "TOKEN" (renewed by default).
    On("TOKEN", [](int) { return Reply{200, R"({"access_token":"renewed-token"})"}; });
    srv_.Post("/wg/token", [this](const httplib::Request&, httplib::Response& res) { serve("TOKEN", res); });
    srv_.Get(R"(/api/cme/agents/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
      serve("GET", res);
    });
    // Upload URLs and the agent list, scripted as "PRESIGN" and "LIST".
    srv_.Get(R"(/api/cme/agents/([^/]+)/url)", [this](const httplib::Request&, httplib::Response& res) {
      serve("PRESIGN", res);
    });
    srv_.Get("/api/cme/agents", [this](const httplib::Request&, httplib::Response& res) { serve("LIST", res); });
    // A registration, scripted as "REGISTER".
    srv_.Post("/api/cme/agents", [this](const httplib::Request&, httplib::Response& res) { serve("REGISTER", res); });
    srv_.Patch(R"(/api/cme/agents/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 {
                   std::lock_guard lk(mu_);
                   patchBodies_.push_back(req.body);
                 }
                 serve("PATCH", res);
               });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ScriptedAPI() {
    Release();
    srv_.stop();
    thread_.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void On(const std::string& method, Script s) {
    std::lock_guard lk(mu_);
    scripts_[method] = std::move(s);
  }
  // Holds requests of the method until `n` of them have arrived.
  void HoldUntil(const std::string& method, int n) {
    std::lock_guard lk(mu_);
    barrier_[method] = n;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      barrier_.clear();
    }
    cv_.notify_all();
  }
  int Count(const std::string& method) const {
    std::lock_guard lk(mu_);
    auto it = counts_.find(method);
    return it == counts_.end() ? 0 : it->second;
  }
  std::vector<std::string> PatchBodies() const {
    std::lock_guard lk(mu_);
    return patchBodies_;
  }

 private:
  void serve(const std::string& method, httplib::Response& res) {
    Script s;
    int n;
    {
      std::unique_lock lk(mu_);
      n = ++counts_[method];
      s = scripts_[method];
      cv_.notify_all();
      cv_.wait(lk, [&] {
        auto it = barrier_.find(method);
        return it == barrier_.end() || counts_[method] >= it->second;
      });
    }
    Reply r = s ? s(n) : Reply{404, R"({"error":"not scripted"})"};
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    res.status = r.status;
    if (!r.body.empty()) res.set_content(r.body, "application/json");
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> counts_;
  std::map<std::string, int> barrier_;
  std::vector<std::string> patchBodies_;
};

const std::string kExtractBody =
    R"({"action":"extract","extract":{"id":"x1","files":10},"stats":{"agents":1,"folders_done":2,"files_done":3,"folders_todo":4,"files_todo":5},"intermediary_depth":1})";
const std::string kWaitBody =
    R"({"action":"wait","wait_info":{"manifest_building":false,"manifest_processing":true,"manifest_folders_processed":7},"intermediary_depth":0})";

serviceapi::AgentInstructionResponse Decode(const std::string& body) {
  return core::ParseJSON(body)->get<serviceapi::AgentInstructionResponse>();
}

PollResult Polled(int status, const std::string& body) {
  http::Answer<serviceapi::AgentInstructionResponse> a;
  a.status = status;
  a.body = Decode(body);
  PollResult p;
  p.reply = std::move(a);
  return p;
}

class InstructionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("orlank-instr-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    ::setenv("AppData", dir_.c_str(), 1);
    prevLogger_ = logging::Default();
    // The service takes the process default logger as its own when made.
    logging::SetDefault(logs.Logger());
    api.On("GET", [](int) { return Reply{200, kExtractBody}; });
  }
  void TearDown() override {
    svc.reset();
    logging::SetDefault(prevLogger_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A service for the stored agent a1, whose registration check is the GET
  // of its instruction (answered 2xx by default).
  void Make(core::Duration cacheTTL = kInstructionCacheTTL) {
    auto tokens = platform::NewMemoryCredentialStore();
    ASSERT_TRUE(tokens->Save(serviceapi::kCredentialService, serviceapi::kCredentialAccount, "refresh-token"));
    auto client = serviceapi::Client::New({serviceapi::WithBaseURL(api.BaseURL()),
                                           serviceapi::WithCredentialStore(tokens),
                                           serviceapi::WithClientSecret("test-secret")});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    (*client)->SetAccessToken("access-token");
    Service::Options o;
    o.client = *client;
    o.store = std::make_shared<config::Store>();
    o.loadConfig = [] {
      config::AppConfig c;
      c.SetAgentID(kAgent);
      c.SetSource("filefolders");
      return core::Result<config::AppConfig>(c);
    };
    o.emit = events.Emitter();
    o.pollInterval = 1h;  // the tests hand poll results in themselves
    o.instructionCacheTTL = cacheTTL;
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    svc = *s;
  }
  // Records the window context; the service then announces on it.
  void HookUp() {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    windowCancel_ = cancel;
    svc->SetWindowContext(bridge::AppContext{ctx, nullptr});
    events.Clear();
  }

  ScriptedAPI api;
  EventRecorder events;
  LogRecorder logs;
  std::shared_ptr<Service> svc;

 private:
  std::filesystem::path dir_;
  logging::Logger prevLogger_;
  core::CancelFunc windowCancel_ = [] {};
};

// ---- GetAgentInstruction ------------------------------------------------------

TEST_F(InstructionTest, FetchIsCachedForItsWindowAndUntilInvalidated) {
  Make(/*cacheTTL=*/1h);
  auto first = svc->Feed().GetAgentInstruction(core::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, Decode(kExtractBody));
  EXPECT_EQ(api.Count("GET"), 2) << "registration check, then the fetch";
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"agent:instruction", "agent:extract",
                                                        "agent:stats"}));
  EXPECT_EQ(events.Named("agent:instruction")[0].arg, "extract");
  EXPECT_EQ(core::Marshal(events.Named("agent:extract")[0].arg), R"({"id":"x1","files":10})");

  auto second = svc->Feed().GetAgentInstruction(core::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(api.Count("GET"), 3) << "only the registration check";
  EXPECT_EQ(events.Count("agent:instruction"), 1u) << "a cached answer is not announced";

  svc->Feed().InvalidateInstructionCache();
  ASSERT_TRUE(svc->Feed().GetAgentInstruction(core::Background()).has_value());
  EXPECT_EQ(api.Count("GET"), 5);
  EXPECT_EQ(events.Count("agent:instruction"), 2u);
}

TEST_F(InstructionTest, ExpiredCacheFetchesAgain) {
  Make(/*cacheTTL=*/0ms);
  ASSERT_TRUE(svc->Feed().GetAgentInstruction(core::Background()).has_value());
  ASSERT_TRUE(svc->Feed().GetAgentInstruction(core::Background()).has_value());
  EXPECT_EQ(api.Count("GET"), 4);
}

TEST_F(InstructionTest, TenConcurrentCallersShareOneFetch) {
  Make(/*cacheTTL=*/1h);
  constexpr int kCallers = 10;
  // Every caller's registration check is held until all ten were sent, so
  // all of them reach the fetch at about the same time.
  api.HoldUntil("GET", kCallers);
  std::vector<core::Result<serviceapi::AgentInstructionResponse>> got(
      kCallers, core::Fail("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { got[i] = svc->Feed().GetAgentInstruction(core::Background()); });
  }
  for (auto& t : callers) t.join();

  EXPECT_EQ(api.Count("GET"), kCallers + 1) << "ten registration checks and one fetch";
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, Decode(kExtractBody));
  }
  EXPECT_EQ(events.Count("agent:instruction"), 1u);
  EXPECT_EQ(events.Count("agent:extract"), 1u);
  EXPECT_EQ(events.Count("agent:stats"), 1u);
}

TEST_F(InstructionTest, LostRegistrationFailsTheFetcherAndEveryWaiter) {
  Make();
  constexpr int kCallers = 10;
  api.HoldUntil("GET", kCallers);
  // The ten registration checks pass; the one fetch is slow and answers 404.
  api.On("GET", [](int n) {
    if (n <= kCallers) return Reply{200, kExtractBody};
    return Reply{404, R"({"error":"agent not found"})", 500ms};
  });
  std::vector<core::Result<serviceapi::AgentInstructionResponse>> got(
      kCallers, core::Fail("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { got[i] = svc->Feed().GetAgentInstruction(core::Background()); });
  }
  for (auto& t : callers) t.join();

  EXPECT_EQ(api.Count("GET"), kCallers + 1);
  for (const auto& r : got) {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("AGENT_INVALIDATED"), std::string::npos)
        << r.error().Message();
  }
  EXPECT_EQ(svc->Registration().GetCurrentAgentID(), "");
  EXPECT_EQ(events.Count("agent:instruction"), 0u);
  // The registration stays lost: the next fetch fails at once, with no request.
  auto again = svc->Feed().GetAgentInstruction(core::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrAgentInvalidated));
  EXPECT_EQ(api.Count("GET"), kCallers + 1);
}

TEST_F(InstructionTest, ServiceFailureIsAnErrorNotAnInstruction) {
  Make();
  api.On("GET", [](int n) {
    if (n == 1) return Reply{200, kExtractBody};
    return Reply{503, R"({"error":"maintenance"})"};
  });
  auto r = svc->Feed().GetAgentInstruction(core::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected status 503 from instruction fetch");
  EXPECT_TRUE(events.All().empty());
  EXPECT_EQ(svc->Registration().GetCurrentAgentID(), kAgent) << "only 401 and 404 mean a lost registration";
}

// ---- the poll path --------------------------------------------------------------

TEST_F(InstructionTest, PolledWaitIsAnnouncedButNotLoggedAsReceived) {
  Make();
  HookUp();
  svc->Feed().HandlePolled(Polled(200, kWaitBody));
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"gi:payload", "agent:instruction",
                                                        "agent:wait_info"}));
  EXPECT_EQ(core::Marshal(events.Named("agent:wait_info")[0].arg),
            R"({"manifest_building":false,"manifest_processing":true,"manifest_folders_processed":7})");
  EXPECT_EQ(logs.Count({"instruction received"}), 0u);
}

TEST_F(InstructionTest, RepeatedPolledExtractIsAnnouncedOnceUntilItChanges) {
  Make();
  HookUp();
  for (int i = 0; i < 3; ++i) svc->Feed().HandlePolled(Polled(200, kExtractBody));
  EXPECT_EQ(events.Count("gi:payload"), 3u);
  EXPECT_EQ(events.Count("agent:stats"), 3u);
  EXPECT_EQ(events.Count("agent:instruction"), 1u);
  EXPECT_EQ(events.Count("agent:extract"), 1u);
  EXPECT_EQ(logs.Count({"level=INFO", "instruction received", "action=extract"}), 3u);
  EXPECT_EQ(core::Marshal(events.Named("gi:payload")[0].arg), kExtractBody)
      << "the instruction as the service sent it";

  // Same extract, another file count: new work.
  auto changed = Polled(200, kExtractBody);
  changed.reply->body.extract->files = 12;
  svc->Feed().HandlePolled(changed);
  EXPECT_EQ(events.Count("agent:instruction"), 2u);
  ASSERT_EQ(events.Count("agent:extract"), 2u);
  EXPECT_EQ(events.Named("agent:extract")[1].arg["files"], 12);

  // The poll path leaves the fetch cache alone: a fetch still asks the service.
  ASSERT_TRUE(svc->Feed().GetAgentInstruction(core::Background()).has_value());
  EXPECT_EQ(api.Count("GET"), 2);
}

struct FailedPollCase {
  std::string name;
  PollResult result;
  std::vector<std::string> logFragments;
  bool invalidates;
};

// CTest lists a case by its name, not by its bytes.
void PrintTo(const FailedPollCase& c, std::ostream* os) { *os << c.name; }

class FailedPollTest : public InstructionTest,
                       public ::testing::WithParamInterface<FailedPollCase> {};

TEST_P(FailedPollTest, IsLoggedAndNotAnnounced) {
  const auto& c = GetParam();
  Make();
  HookUp();
  svc->Feed().HandlePolled(c.result);
  size_t matching = 0;
  for (const auto& l : logs.Lines()) {
    bool all = true;
    for (const auto& f : c.logFragments) all = all && l.find(f) != std::string::npos;
    if (all) ++matching;
  }
  EXPECT_EQ(matching, 1u);
  EXPECT_EQ(events.Count("gi:payload"), 0u);
  EXPECT_EQ(events.Count("agent:session_invalidated"), c.invalidates ? 1u : 0u);
  EXPECT_EQ(svc->Registration().GetCurrentAgentID().empty(), c.invalidates);
}

PollResult TransportError() {
  PollResult p;
  p.reply = core::Fail("connection refused");
  return p;
}

// A 401 the client's refresh could not renew.
PollResult Unrenewed401() {
  PollResult p = Polled(401, "{}");
  p.reply->unrenewed = true;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedPollTest,
    ::testing::Values(
        FailedPollCase{"Unauthorized",
                       Polled(401, "{}"),
                       {"level=WARN", "instruction poll unauthorized", "status=401"},
                       true},
        FailedPollCase{"UnauthorizedAndNotRenewed",
                       Unrenewed401(),
                       {"level=WARN", "the sign-in could not be renewed", "where=poll"},
                       false},
        FailedPollCase{"NotFound",
                       Polled(404, "{}"),
                       {"level=WARN", "instruction poll unauthorized", "status=404"},
                       true},
        FailedPollCase{"TransportError",
                       TransportError(),
                       {"level=WARN", "instruction poll error", "error=\"connection refused\""},
                       false},
        FailedPollCase{"ServerError",
                       Polled(502, "{}"),
                       {"level=WARN", "instruction poll non-2xx", "status=502"},
                       false}),
    [](const auto& info) { return info.param.name; });

TEST_F(InstructionTest, PollWithoutWindowIsLoggedAndSkipped) {
  Make();
  svc->Feed().HandlePolled(Polled(200, kExtractBody));
  EXPECT_TRUE(events.All().empty());
  EXPECT_EQ(logs.Count({"level=WARN", "without application context"}), 1u);
}

// ---- RegisterAgent ----------------------------------------------------------------

// The registration announces its agent's instruction with a request of its
// own. Meanwhile the agent it stored is readable (no lock of the
// registration is held across the request), but the poller holds off: the
// window hears of the registration before any poll of the new agent.
TEST_F(InstructionTest, RegisteredAgentIsReadableButNotPolledWhileItsInstructionIsFetched) {
  api.On("REGISTER", [](int) { return Reply{200, R"({"agent_id":"a2","source":"filefolders","action":"extract"})"}; });
  Make();
  HookUp();  // signed in: the poller is set up for a poll on demand
  struct seen {
    std::string agentID = "<blocked>";
    int getsAfterPoll = 0;
  };
  auto during = std::make_shared<std::promise<seen>>();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  api.On("GET", [this, during, asked](int) {
    if (!asked->exchange(true)) {
      // Asked from other threads; one blocked behind the request would not
      // answer before the request ends. The registration outlives them:
      // RegisterAgent waits for this request.
      seen out;
      auto got = std::make_shared<std::promise<std::string>>();
      auto answer = got->get_future();
      std::thread([r = &svc->Registration(), got] { got->set_value(r->GetCurrentAgentID()); }).detach();
      if (answer.wait_for(30s) == std::future_status::ready) out.agentID = answer.get();
      auto polled = std::make_shared<std::promise<void>>();
      auto pollDone = polled->get_future();
      std::thread([p = svc->Feed().Poller(), polled] {
        p->FetchNow();
        polled->set_value();
      }).detach();
      if (pollDone.wait_for(30s) == std::future_status::ready) out.getsAfterPoll = api.Count("GET");
      during->set_value(out);
    }
    return Reply{200, kExtractBody};
  });
  auto answer = during->get_future();
  auto reg = svc->Registration().RegisterAgent(core::Background());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  seen got = answer.get();
  EXPECT_EQ(got.agentID, "a2");
  EXPECT_EQ(got.getsAfterPoll, 1) << "a poll of the new agent went out before it was announced";
  EXPECT_EQ(events.Count("gi:sent"), 0u);
  auto names = events.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "gi:payload"), names.end());
}

// ---- EmitCurrentAgentState ------------------------------------------------------

TEST_F(InstructionTest, CurrentStateIsSentInItsOwnOrder) {
  const std::string body =
      R"({"action":"extract","extract":{"id":"x1","files":10},"stats":{"agents":1,"folders_done":0,"files_done":0,"folders_todo":1,"files_todo":10},"wait_info":{"manifest_building":false,"manifest_processing":false},"intermediary_depth":0})";
  api.On("GET", [&](int) { return Reply{200, body}; });
  Make();
  svc->Feed().EmitCurrentAgentState(core::Background());
  EXPECT_TRUE(events.All().empty()) << "no window, nothing to send";

  HookUp();
  svc->Feed().EmitCurrentAgentState(core::Background());
  auto names = events.Names();
  ASSERT_GE(names.size(), 5u);
  // The registration check announces first; the re-send is the last five.
  std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"gi:payload", "agent:stats", "agent:wait_info",
                                            "agent:instruction", "agent:extract"}));

  // It did not fill the fetch cache.
  int before = api.Count("GET");
  ASSERT_TRUE(svc->Feed().GetAgentInstruction(core::Background()).has_value());
  EXPECT_EQ(api.Count("GET"), before + 2);
}

// ---- UpdateAgentStatus ------------------------------------------------------------

TEST_F(InstructionTest, UploadedAnsweredNoContentIsAnnouncedWithoutInstruction) {
  api.On("PATCH", [](int) { return Reply{204, ""}; });
  Make();
  serviceapi::PatchAgentRequest req{.status = "uploaded", .message = "", .uploadKey = "k/part-1.zip"};
  auto r = svc->Feed().UpdateAgentStatus(core::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(events.Names(), std::vector<std::string>{"agent:uploaded"});
  ASSERT_EQ(api.PatchBodies().size(), 1u);
  EXPECT_EQ(api.PatchBodies()[0], R"({"status":"uploaded","upload_key":"k/part-1.zip"})");
}

TEST_F(InstructionTest, StatusUpdateAnnouncesTheNextInstructionAndDropsTheCache) {
  api.On("PATCH", [](int) { return Reply{200, kWaitBody}; });
  Make(/*cacheTTL=*/1h);
  ASSERT_TRUE(svc->Feed().GetAgentInstruction(core::Background()).has_value());
  events.Clear();

  serviceapi::PatchAgentRequest req{.status = "error", .message = "disk unreadable", .uploadKey = ""};
  auto r = svc->Feed().UpdateAgentStatus(core::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->action, "wait");
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"agent:error", "agent:instruction",
                                                        "agent:wait_info"}));
  EXPECT_EQ(events.Named("agent:error")[0].arg, "disk unreadable");

  int before = api.Count("GET");
  ASSERT_TRUE(svc->Feed().GetAgentInstruction(core::Background()).has_value());
  EXPECT_EQ(api.Count("GET"), before + 2) << "the cache was dropped";
}

TEST_F(InstructionTest, StatusUpdateFailures) {
  struct Case {
    std::string sent;
    int status;
    std::string want;
    bool invalidates;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      // The service did not take an upload: announcing it would report a
      // failure as success.
      {"uploaded", 500, "unexpected status 500 from status update", false, {}},
      // The agent's error happened whether or not the service took the report.
      {"error", 500, "unexpected status 500 from status update", false, {"agent:error"}},
      {"error", 409, "unexpected status 409 from status update", false, {"agent:error"}},
      {"uploaded", 404, "AGENT_INVALIDATED", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent + " " + std::to_string(c.status));
    api.On("PATCH", [&](int) { return Reply{c.status, R"({"error":"no"})"}; });
    Make();
    events.Clear();
    serviceapi::PatchAgentRequest req{.status = c.sent, .message = "disk unreadable", .uploadKey = "k"};
    auto r = svc->Feed().UpdateAgentStatus(core::Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    std::vector<std::string> names;
    for (const auto& n : events.Names()) {
      if (n == "agent:error" || n == "agent:uploaded" || n == "agent:instruction") names.push_back(n);
    }
    EXPECT_EQ(names, c.events);
    if (!c.events.empty()) {
      EXPECT_EQ(events.Named("agent:error")[0].arg, "disk unreadable");
    }
    EXPECT_EQ(svc->Registration().GetCurrentAgentID().empty(), c.invalidates);
  }
}

// ---- polling end to end ------------------------------------------------------------

// The real chain against the stand-in: signed in and registered, the poller
// asks on its (shortened) schedule, the supervisor hands each answer to the
// reply handling, and the window hears of every step.
TEST_F(InstructionTest, RegisteredAgentIsPolledAndEveryAnswerAnnounced) {
  auto srv = devservice::Server::Start(devservice::Config::Demo());
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  auto creds = platform::NewMemoryCredentialStore();
  auto client = serviceapi::Client::New(
      {serviceapi::WithBaseURL((*srv)->BaseURL()), serviceapi::WithCredentialStore(creds),
       serviceapi::WithClientSecret(std::string(devservice::kDemoClientSecret))});
  ASSERT_TRUE(client.has_value());
  auto grant = (*srv)->IssueTokens();
  ASSERT_TRUE(grant.has_value());
  (*client)->SetAccessToken(grant->accessToken);

  Service::Options o;
  o.client = *client;
  o.store = std::make_shared<config::Store>();
  o.loadConfig = [] { return core::Result<config::AppConfig>(config::AppConfig{}); };
  o.emit = events.Emitter();
  o.pollInterval = 30ms;
  auto s = Service::New(std::move(o));
  ASSERT_TRUE(s.has_value());
  svc = *s;
  HookUp();  // signed in: supervisor and poller start; no agent yet, so no request

  auto reg = svc->Registration().RegisterAgent(core::Background());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  auto registeredAt = core::WallNow();
  ASSERT_TRUE(WaitFor([&] { return events.Count("gi:sent") >= 2 && events.Count("gi:payload") >= 3; }));
  svc->Feed().Poller()->Stop();

  for (const auto& e : events.Named("gi:sent")) EXPECT_EQ(e.arg, 200);
  auto scheduled = events.Named("gi:scheduled");
  ASSERT_FALSE(scheduled.empty());
  EXPECT_GE(scheduled.back().arg.get<int64_t>(), core::UnixMillis(registeredAt + 30ms));
  // Registration announces once; then every poll (after its "gi:sent").
  auto names = events.Names();
  auto firstSent = std::find(names.begin(), names.end(), "gi:sent");
  ASSERT_NE(std::find(firstSent, names.end(), "gi:payload"), names.end());
  for (const auto& e : events.Named("gi:payload")) EXPECT_EQ(e.arg["action"], "manifest");
  // The demo tenant's first agent is asked for the manifest; no folder is known yet.
  auto blocked = events.Named("agent:blocked");
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked[0].arg["action"], "manifest");
  EXPECT_EQ(std::count(firstSent, names.end(), "agent:instruction"), 1)
      << "the same instruction polled again is announced once";
}

// ---- upload URLs and the agent list ----------------------------------------------

TEST_F(InstructionTest, UploadURLAnswersThatGiveNoURL) {
  struct Case {
    Reply reply;
    std::string error;
    bool invalidated;
    int refreshStatus = 200;  // the answer to the refresh a 401 asks for
    bool signInLost = false;  // "auth:signin_lost" goes out
  };
  const std::vector<Case> cases = {
      // A renewed token meets the 401 too: the service has lost the agent.
      {{401, R"({"error":"unauthorized"})"}, "AGENT_INVALIDATED", true},
      // The refresh refused: the sign-in is lost, the registration stands.
      {{401, R"({"error":"unauthorized"})"}, "sign-in could not be renewed", false, 400, true},
      {{404, R"({"error":"no such agent"})"}, "AGENT_INVALIDATED", true},
      {{200, R"({"url":""})"}, "presign response missing url", false},
      {{201, "{}"}, "presign response missing url", false},
      {{503, "{}"}, "presign failed: status=503", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    api.On("PRESIGN", [&](int) { return c.reply; });
    api.On("TOKEN", [&](int) {
      return c.refreshStatus == 200 ? Reply{200, R"({"access_token":"renewed-token"})"} : Reply{c.refreshStatus, "{}"};
    });
    Make();
    HookUp();
    auto url = svc->UploadURLs().GetUploadURL(core::Background(), "package");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), c.error);
    EXPECT_EQ(events.Count("agent:presign:success"), 0u);
    EXPECT_EQ(events.Count("agent:session_invalidated"), c.invalidated ? 1u : 0u);
    EXPECT_EQ(events.Count("auth:signin_lost"), c.signInLost ? 1u : 0u);
    EXPECT_EQ(svc->Registration().GetCurrentAgentID(), c.invalidated ? "" : kAgent);
    svc.reset();
  }
}

TEST_F(InstructionTest, AgentListNotFoundIsEmptyAndOtherFailuresNameTheStatus) {
  Make();
  api.On("LIST", [](int) { return Reply{404, R"({"error":"not found"})"}; });
  auto empty = svc->UploadURLs().ListAgents(core::Background());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  api.On("LIST", [](int) { return Reply{500, "{}"}; });
  auto failed = svc->UploadURLs().ListAgents(core::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "agents list failed: 500 Internal Server Error");
  // A 401 is a failure like any other: the list runs no registration check.
  api.On("LIST", [](int) { return Reply{401, "{}"}; });
  auto unauthorized = svc->UploadURLs().ListAgents(core::Background());
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error().Message().starts_with("agents list failed: 401")) << unauthorized.error().Message();
  EXPECT_EQ(svc->Registration().GetCurrentAgentID(), kAgent);
  api.On("LIST", [](int) { return Reply{200, R"([{"agent_id":"a1"},{"agent_id":"a2"}])"}; });
  auto listed = svc->UploadURLs().ListAgents(core::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 2u);
}

}  // namespace
}  // namespace orlank::hub
