// The account service against the in-process stand-in service: browser
// sign-in, the session, agent registration and sign-out.
#include "hub/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/emit.h"
#include "hub/recorders.h"
#include "hub/stand_in_fixture.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "logging/manager.h"
#include "product/product.h"
#include "core/task_group.h"
#include "core/url.h"
#include "devservice/server.h"
#include "platform/credential_store.h"
#include "shell/event_bus.h"

namespace orlank::hub {
namespace {

using testing::Event;
using testing::WaitFor;

// The window shell's side as the service sees it: every emission is recorded
// and reaches the listeners through the shell's real event bus.
class FakeRuntime : public bridge::Runtime {
 public:
  // Recording comes first and delivery second, so whatever a listener does in answer to an event,
  // a test that sees the effect also finds the event in the record.
  void EventsEmit(const std::string& name, const bridge::EventArgs& args) override {
    {
      // The inner block frees the mutex before the bus runs. A listener that emits again or reads
      // the record on this same thread would otherwise lock a non-recursive mutex twice.
      std::lock_guard lk(mu_);
      // Only the first argument is kept, and an event sent without arguments is stored with a
      // default-constructed Json, so front() is not called on an empty list.
      events_.push_back({name, args.empty() ? core::Json() : args.front()});
    }
    bus_.Emit(name, args);
  }
  // The id comes from the bus and is the one EventsOffListener takes to remove this listener
  // alone, while EventsOff works by event name.
  uint64_t EventsOn(const std::string& name, bridge::EventListener fn) override {
    return bus_.On(name, std::move(fn));
  }
  // The sequence is handed to the bus as it is, so the order of deliveries the tests observe is
  // the real bus's and not something this fake arranges.
  uint64_t EventsOnSequence(const std::string& name, bridge::EventListener fn,
                            std::shared_ptr<core::SequencedTaskRunner> sequence) override {
    return bus_.On(name, std::move(fn), std::move(sequence));
  }
  void EventsOff(const std::string& name) override { bus_.Off(name); }
  void EventsOffListener(uint64_t id) override { bus_.Remove(id); }
  void WindowUnminimise() override {}
  void WindowShow() override {}
  void Show() override {}
  void Quit() override {}
  // Both dialogs fail instead of returning an invented path, so code that reaches for one shows up
  // as an error in the test.
  core::Result<std::string> OpenDirectoryDialog(const bridge::DialogOptions&) override {
    return core::Fail("no dialogs here");
  }
  core::Result<std::string> SaveFileDialog(const bridge::DialogOptions&) override {
    return core::Fail("no dialogs here");
  }
  // Reports success without opening anything. The sign-in tests take the login URL from
  // StartPKCELogin's return value and play the browser's part themselves.
  core::Status BrowserOpenURL(const std::string&) override { return core::Ok(); }

  // Ends the deliveries: waits for the queued ones, drops later emissions.
  void Drain() { bus_.Close(); }
  // Returns copies in the order of emission, made under the lock, so a test can walk the result
  // while listeners on other threads keep emitting.
  std::vector<Event> Named(const std::string& name) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  // Locks through Named, so it must not be called with mu_ already held.
  size_t Count(const std::string& name) const { return Named(name).size(); }
  // Empties the record only. Listeners stay registered on the bus, so a test can discard the
  // set-up's events and count from zero.
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  // Guards events_ and not bus_; it is mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<Event> events_;
  shell::EventBus bus_;
};

// The parts of a login URL the tests look at.
struct LoginParts {
  // The outer URL, whose fragment carries the authorize URL as a query value. The authorize URL in
  // turn carries the state and the challenge.
  core::URL login;
  core::URL authorize;
  std::string state;
  std::string challenge;
};

// Unwraps the two nested URLs. It uses EXPECT and early returns because gtest's ASSERT macros work
// only in functions returning void; after a failure the fields not yet reached stay empty.
LoginParts parseLogin(const std::string& loginURL) {
  LoginParts p;
  auto u = core::ParseURL(loginURL);
  EXPECT_TRUE(u.has_value()) << loginURL;
  if (!u) return p;
  p.login = *u;
  // The parser decodes the fragment once: "/login?redirect_url=<form-encoded URL>".
  auto q = p.login.fragment.find('?');
  // Without this check and the return below, npos + 1 would wrap to 0 and the whole fragment would
  // be read as a query.
  EXPECT_NE(q, std::string::npos) << p.login.fragment;
  if (q == std::string::npos) return p;
  // ParseQuery removes the second layer of encoding: "https%253A" in the URL is "https%3A" after
  // the fragment is decoded and "https:" here.
  std::string authorize = core::ParseQuery(p.login.fragment.substr(q + 1)).Get("redirect_url");
  auto a = core::ParseURL(authorize);
  EXPECT_TRUE(a.has_value()) << authorize;
  if (!a) return p;
  p.authorize = *a;
  p.state = a->Query().Get("state");
  p.challenge = a->Query().Get("code_challenge");
  return p;
}

// Computes the digest with the system's tool, independently of the service's own hashing. The text
// is placed between single quotes in a shell command, so it must hold no single quote; the caller
// passes hex digits.
std::string sha256sum(const std::string& text) {
  // "printf %s" adds no newline, which would become part of the hashed input and change the
  // digest.
  std::string cmd = "printf %s '" + text + "' | sha256sum";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  // The tool's line is 64 hex digits, two spaces, "-" and a newline, 68 characters in all, so one
  // read normally takes it; the loop joins longer output.
  std::array<char, 128> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), f) != nullptr) out += buf.data();
  ::pclose(f);
  // Keeps what stands before the first space, dropping the "  -" that marks standard input. If the
  // tool printed nothing the result is empty, and the comparison in the test fails.
  return out.substr(0, out.find(' '));
}

// Adds the recording runtime and a few server-side probes to the base fixture. SetUp starts only
// the server; a test then calls makeService to choose the user and options, and hookUp when the
// service should also react to events.
class ServiceTest : public testing::StandInServiceTest {
 protected:
  void SetUp() override {
    makeDir("orlank-hub-test");
    startServer(devservice::Config::Demo());
  }
  void TearDown() override {
    // The listeners hold the service while they run: let them end first, so
    // the service goes away here and not on one of the runtime's tasks.
    stopService([this] {
      // The pointer is null in a test that builds its own service and never calls makeService.
      if (runtime_) runtime_->Drain();
    });
    runtime_.reset();
    (void)core::RemoveAll(dir_);
  }

  // A service whose client is signed in as the given user ("" = the demo user).
  void makeService(const std::string& email = "", config::AppConfig initial = {},
                   Service::Options opts = {}, bool signIn = true) {
    // A new runtime for each service, so its record starts empty.
    runtime_ = std::make_shared<FakeRuntime>();
    // Replaces any emit function the test put in opts. The lambda holds its own reference to the
    // runtime, so emissions stay valid for as long as the service keeps the function.
    opts.emit = [rt = runtime_](const core::ContextPtr&, const std::string& name,
                                const shellutil::EventArgs& args) { rt->EventsEmit(name, args); };
    makeServiceWith(std::move(opts), std::move(initial), signIn, email);
  }

  // Call it after makeService, since runtime_ is null before that. The qualified name is needed
  // because this method hides the base's hookUp.
  void hookUp() { StandInServiceTest::hookUp(runtime_); }

  size_t registeredAgents() const {
    size_t n = 0;
    // The local keeps the document alive while the loop walks a reference into it.
    core::Json state = srv_->State();
    for (const auto& a : state["agents"]) {
      // Unregistered agents can remain in the list with their "deleted" flag set, so the list's
      // size alone would count too many.
      if (!a["deleted"].get<bool>()) ++n;
    }
    return n;
  }

  int instructionStatus(const std::string& agentID) {
    auto c = newClientFor(srv_->IssueTokens().value().accessToken);
    auto r = c->GetAgentInstruction(core::Background(), agentID);
    return r ? r->status : 0;
  }
  // The client has its own in-memory credential store, so nothing it does reaches the store the
  // tests inspect through creds_. The access token is set directly, without a sign-in.
  std::shared_ptr<serviceapi::Client> newClientFor(const std::string& accessToken) {
    auto c = serviceapi::Client::New({serviceapi::WithBaseURL(srv_->BaseURL()),
                                      serviceapi::WithCredentialStore(platform::NewMemoryCredentialStore()),
                                      serviceapi::WithClientSecret(std::string(devservice::kDemoClientSecret))});
    (*c)->SetAccessToken(accessToken);
    return *c;
  }

  // Shared with the emit function and with hookUp, and null until makeService has run.
  std::shared_ptr<FakeRuntime> runtime_;
};

// ---- browser sign-in ------------------------------------------------------------

TEST_F(ServiceTest, SignInWithTheCurrentStateSucceedsAndAnnouncesTheUser) {
  makeService("", {}, {}, /*signIn=*/false);
  hookUp();
  // Signed out is a successful answer of false, not an error; errors are kept for a service that
  // can't be reached.
  ASSERT_FALSE(svc_->Session().CheckLoginStatus(core::Background()).value());

  // Two sign-ins are started in a row. The second replaces the first one's pending state, so only
  // the second link may complete.
  auto first = svc_->Session().StartPKCELogin(core::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = svc_->Session().StartPKCELogin(core::Background());
  ASSERT_TRUE(second.has_value());
  LoginParts p1 = parseLogin(*first), p2 = parseLogin(*second);
  // The state is 16 random bytes written as hex, which makes 32 characters.
  ASSERT_EQ(p1.state.size(), 32u);
  ASSERT_NE(p1.state, p2.state);

  // The code is minted for the second challenge, because the exchange has to match the verifier
  // that is pending now.
  auto code = srv_->MintCode(p2.challenge);
  ASSERT_TRUE(code.has_value());
  // A link carrying the replaced state, or the current one in other letter
  // case, is refused and leaves the pending sign-in as it was.
  std::string upper = p2.state;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each bad state goes in with a valid code, so the refusal can only come from the state. These
  // run before the good link, which would fail if a refusal had dropped the pending pair.
  for (const std::string& stale : {p1.state, upper, std::string()}) {
    auto st = svc_->HandlePKCEAuthResponse(core::Background(), *code, stale);
    ASSERT_FALSE(st.has_value()) << stale;
    EXPECT_EQ(st.error().Message(), "invalid state");
  }
  EXPECT_EQ(runtime_->Count(kEventCurrentUserSaved), 0u);

  auto st = svc_->HandlePKCEAuthResponse(core::Background(), *code, p2.state);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Read without waiting: the event has been emitted by the time the call returns.
  EXPECT_EQ(runtime_->Count(kEventCurrentUserSaved), 1u);
  EXPECT_TRUE(svc_->Session().CheckLoginStatus(core::Background()).value());
  EXPECT_EQ(svc_->Session().GetActiveTenantID(core::Background()).value(), "tenant-demo");
  EXPECT_FALSE(svc_->Client()->AccessToken().empty());
  EXPECT_TRUE(creds_->Load(serviceapi::kCredentialService, serviceapi::kCredentialAccount).has_value());
  // The service hears its own event and starts polling.
  EXPECT_TRUE(WaitFor([&] { return svc_->Feed().Poller()->NextFire() != core::WallTime{}; }));

  // The pair is spent: the same link again is refused before any exchange.
  auto again = svc_->HandlePKCEAuthResponse(core::Background(), *code, p2.state);
  // The state is checked first, so a spent link gives the same "invalid state" as a foreign one.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "invalid state");
}

TEST_F(ServiceTest, FailedExchangeClearsThePendingSignIn) {
  makeService("", {}, {}, false);
  auto login = svc_->Session().StartPKCELogin(core::Background());
  ASSERT_TRUE(login.has_value());
  LoginParts p = parseLogin(*login);

  auto st = svc_->HandlePKCEAuthResponse(core::Background(), "not-a-code", p.state);
  ASSERT_FALSE(st.has_value());
  // A different message shows that the state was accepted and that the exchange itself failed,
  // which is the case under test.
  EXPECT_NE(st.error().Message(), "invalid state");
  EXPECT_EQ(st.error().Message().find("not-a-code"), std::string::npos) << "a code in an error text";

  // This time the code is good and fits the challenge, so the refusal below can only mean that the
  // failed exchange dropped the pending state.
  auto code = srv_->MintCode(p.challenge);
  ASSERT_TRUE(code.has_value());
  auto again = svc_->HandlePKCEAuthResponse(core::Background(), *code, p.state);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "invalid state");
  EXPECT_TRUE(svc_->Client()->AccessToken().empty());
}

TEST_F(ServiceTest, LoginURLUsesOnlySchemeAndHostAndEncodesTheAuthorizeURLTwice) {
  Service::Options opts;
  // The port has to survive into the login URL, while the path "/app" and the query "x=1" have to
  // disappear.
  opts.client = newClient("https://login.example.com:8443/app?x=1");
  opts.store = std::make_shared<config::Store>();
  opts.loadConfig = nullptr;
  opts.emit = nullptr;
  // A fixed host name makes the device description, and with it the expected query text,
  // predictable.
  opts.hostname = [] { return core::Result<std::string>("PC-01"); };
  auto svc = Service::New(std::move(opts));
  ASSERT_TRUE(svc.has_value());
  auto login = (*svc)->Session().StartPKCELogin(core::Background());
  ASSERT_TRUE(login.has_value());

  EXPECT_TRUE(login->starts_with("https://login.example.com:8443/#/login?redirect_url=")) << *login;
  EXPECT_EQ(login->find("/app"), std::string::npos);
  // ":" of the authorize URL is encoded twice, the "%3A" inside it once more.
  EXPECT_TRUE(login->starts_with(
      "https://login.example.com:8443/#/login?redirect_url=https%253A%252F%252Flogin.example.com%253A8443%252Fwg%252Fauthorize%253F"))
      << *login;
  // The redirect URI is already encoded once inside the authorize URL, so it carries one layer
  // more: ":" becomes "%3A", then "%253A", then "%25253A".
  EXPECT_NE(login->find("orlank-file-migration-agent%25253A%25252F%25252Fauth-response"), std::string::npos)
      << *login;

  LoginParts p = parseLogin(*login);
  std::string authorize = p.authorize.String();
  EXPECT_TRUE(authorize.starts_with("https://login.example.com:8443/wg/authorize?")) << authorize;
  // The raw query is compared, not the decoded values, so the order of the parameters and their
  // encoding are fixed too, such as "+" for a space and "%28" for a bracket.
  EXPECT_EQ(p.authorize.rawQuery.find("client_id=orlank_migration_agent&code_challenge="), 0u);
  EXPECT_NE(p.authorize.rawQuery.find("&code_challenge_method=s256&device_description=file-migration-agent+%28PC-01%29&redirect_uri=orlank-file-migration-agent%3A%2F%2Fauth-response&response_type=code&state="),
            std::string::npos)
      << p.authorize.rawQuery;
  EXPECT_TRUE(p.authorize.rawQuery.ends_with("&user_approved=true"));
}

TEST_F(ServiceTest, CodeChallengeIsTheHexDigestOfTheVerifier) {
  Service::Options opts;
  // Known random bytes: the state takes the first 16, the verifier the next 32.
  auto counter = std::make_shared<std::atomic<int>>(0);
  // The counter sits behind a shared_ptr because the options, and the lambda with them, are copied
  // on the way into the service. Every copy must continue the same byte stream.
  opts.randomBytes = [counter](std::span<unsigned char> buf) {
    // Byte i of the stream is i * 7 + 3 modulo 256. Bytes 0 and 1 are 3 and 10, hence the state's
    // opening "030a" checked at the end.
    for (auto& b : buf) b = static_cast<unsigned char>((*counter)++ * 7 + 3);
    return core::Ok();
  };
  makeService("", {}, opts, false);
  auto login = svc_->Session().StartPKCELogin(core::Background());
  ASSERT_TRUE(login.has_value());
  LoginParts p = parseLogin(*login);

  std::string verifier;
  // Rebuilds the verifier from bytes 16 to 47. Byte 16 is 115, written "73"; byte 37 is 262, which
  // the cast wraps to 6, written "06".
  for (int i = 16; i < 48; ++i) verifier += fmt::format("{:02x}", static_cast<unsigned char>(i * 7 + 3));
  ASSERT_EQ(verifier.size(), 64u);
  // The digest is taken over the verifier's 64 hex characters, not over the 32 bytes behind them.
  EXPECT_EQ(p.challenge, sha256sum(verifier));
  EXPECT_EQ(p.state.substr(0, 4), "030a");
}

TEST_F(ServiceTest, RandomSourceFailureStoresNothing) {
  Service::Options opts;
  opts.randomBytes = [](std::span<unsigned char>) { return core::Status(core::Fail("entropy gone")); };
  makeService("", {}, opts, false);
  auto login = svc_->Session().StartPKCELogin(core::Background());
  ASSERT_FALSE(login.has_value());
  // The random source's own error reaches the caller unchanged, and no login URL is handed out.
  EXPECT_EQ(login.error().Message(), "entropy gone");
}

TEST_F(ServiceTest, DeviceDescriptionFallsBackToUnknown) {
  Service::Options opts;
  // A missing host name must not stop the sign-in, since the description is only a label in the
  // URL.
  opts.hostname = [] { return core::Result<std::string>(core::Fail("no name")); };
  makeService("", {}, opts, false);
  auto login = svc_->Session().StartPKCELogin(core::Background());
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(parseLogin(*login).authorize.Query().Get("device_description"),
            "file-migration-agent (unknown)");
}

// ---- user and tenant ------------------------------------------------------------

TEST(ExtractTenantID, AcceptsTextAndNumbers) {
  struct Case {
    const char* name;
    const char* user;
    const char* want;
  };
  // The tenant ID wins when both are present, as in "text tenant", and an empty one falls back to
  // the entity ID. Numbers come out as decimal text. A document of another shape gives an empty
  // string and no failure.
  const Case cases[] = {
      {"number tenant", R"({"users": {"tenant_id": 77}})", "77"},
      {"text tenant", R"({"users": {"tenant_id": "t-1", "entity_id": "e1"}})", "t-1"},
      {"empty tenant, entity", R"({"users": {"tenant_id": "", "entity_id": "e9"}})", "e9"},
      {"number entity", R"({"users": {"entity_id": 12345}})", "12345"},
      {"users is a list", R"({"users": [{"tenant_id": "t"}]})", ""},
      {"no users", R"({"tenant_id": "t"})", ""},
      {"not an object", R"("t")", ""},
  };
  for (const auto& c : cases) {
    auto j = core::ParseJSON(c.user);
    ASSERT_TRUE(j.has_value()) << c.name;
    EXPECT_EQ(Session::ExtractTenantID(*j), c.want) << c.name;
  }
}

TEST_F(ServiceTest, CachedUserNeedsASignIn) {
  makeService("", {}, {}, false);
  // Asking the cache is an error before any sign-in, not an empty user.
  auto cached = svc_->Session().GetCachedCurrentUser(core::Background());
  ASSERT_FALSE(cached.has_value());
  EXPECT_EQ(cached.error().Message(), "no cached user");
  // Signed out, the service answers 401 with a JSON body: no user is cached.
  EXPECT_FALSE(svc_->Session().GetAndCacheCurrentUser(core::Background()).has_value());
  // Checked again after the failed fetch, since caching the 401's JSON body as a user would make
  // the session look signed in.
  EXPECT_FALSE(svc_->Session().GetCachedCurrentUser(core::Background()).has_value());
  EXPECT_FALSE(svc_->Session().GetActiveTenantID(core::Background()).has_value());
}

TEST_F(ServiceTest, StartUpSignedInCachesTheUserAndPolls) {
  makeService();
  hookUp();
  EXPECT_EQ(svc_->Session().GetCachedCurrentUser(core::Background()).value()["users"]["email"],
            "demo@orlank.example");
  // NextFire gives a default WallTime when no poll is scheduled; the tests below use that to tell
  // a stopped or paused poller from an active one.
  EXPECT_NE(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  EXPECT_TRUE(svc_->Feed().Supervisor()->Running());
}

TEST_F(ServiceTest, AnUnreachableServiceIsNoSignOut) {
  makeService();
  hookUp();
  // The server stops only after the sign-in, so there is a session that could be lost by mistake.
  srv_->Stop();
  auto r = svc_->Session().CheckLoginStatus(core::Background());
  // The caller gets an error here and not the value false. Treating the two alike would sign the
  // user out whenever the network fails.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrServiceUnreachable));
  EXPECT_TRUE(core::HasPrefix(r.error().Message(), "SERVICE_UNREACHABLE: Get ")) << r.error().Message();
  // The session stays: tokens and the cached user are kept.
  EXPECT_FALSE(svc_->Client()->AccessToken().empty());
  EXPECT_TRUE(creds_->Load(serviceapi::kCredentialService, serviceapi::kCredentialAccount).has_value());
  EXPECT_TRUE(svc_->Session().GetCachedCurrentUser(core::Background()).has_value());
}

TEST_F(ServiceTest, StartUpSignedOutWaitsForTheSignIn) {
  makeService("", {}, {}, false);
  hookUp();
  // Signed out, the supervisor already runs but no poll is scheduled; the sign-in event is what
  // starts the polling.
  EXPECT_EQ(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  EXPECT_TRUE(svc_->Feed().Supervisor()->Running());
}

TEST_F(ServiceTest, NetworkEventsPauseAndResumeThePoller) {
  makeService();
  hookUp();
  runtime_->EventsEmit(kEventNetworkLost, {});
  // Events reach the service through the bus, so the test waits for its answer before looking at
  // the schedule. Reading NextFire at once could still find the old time.
  ASSERT_TRUE(WaitFor([&] { return runtime_->Count("gi:paused") == 1; }));
  EXPECT_EQ(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  runtime_->EventsEmit(kEventNetworkRestored, {});
  ASSERT_TRUE(WaitFor([&] { return runtime_->Count("gi:resumed") == 1; }));
  EXPECT_NE(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  EXPECT_TRUE(svc_->Feed().Supervisor()->Running());
}

// "restored" right after "lost" must be handled after it: handled the other
// way round, the poller would stay paused for good. Each round waits for both
// answers, then looks at the last one and at the schedule.
TEST_F(ServiceTest, NetworkLostThenRestoredAlwaysEndsPolling) {
  makeService();
  hookUp();
  // Polling must be active before the first round, otherwise the later checks would not show a
  // resume.
  ASSERT_NE(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  // The counts add up over the rounds: round 3 needs exactly three of each answer. One answer too
  // many never matches again, so the wait fails just as it does for a missing one. The many rounds
  // give a wrong order the chance to show.
  for (size_t round = 1; round <= 300; ++round) {
    runtime_->EventsEmit(kEventNetworkLost, {});
    runtime_->EventsEmit(kEventNetworkRestored, {});
    ASSERT_TRUE(WaitFor([&] {
      return runtime_->Count("gi:paused") == round && runtime_->Count("gi:resumed") == round;
    })) << "round " << round;
    // The counts can't tell which answer came last, so the record is walked in order of emission
    // and the final one of the two names is kept.
    std::string last;
    for (const auto& n : runtime_->Names()) {
      if (n == "gi:paused" || n == "gi:resumed") last = n;
    }
    ASSERT_EQ(last, "gi:resumed") << "round " << round;
    ASSERT_NE(svc_->Feed().Poller()->NextFire(), core::WallTime{}) << "round " << round;
  }
}

// ---- registration ---------------------------------------------------------------

TEST_F(ServiceTest, FirstRegistrationStoresIDAndSourceAndPolls) {
  makeService();
  hookUp();
  // The store holds no agent ID yet, so this call registers a new agent instead of verifying one.
  auto reg = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_FALSE(reg->agentID.empty());
  EXPECT_EQ(store_->Get().agentID, reg->agentID);
  EXPECT_EQ(store_->Get().source, "filefolders");
  EXPECT_EQ(svc_->Registration().GetSource(), "filefolders");
  EXPECT_EQ(svc_->Registration().GetCurrentAgentID(), reg->agentID);
  // Saved to the settings file too.
  auto saved = config::LoadConfig();
  // Read back from the settings file and not from store_, which would show the ID even if it had
  // never been written out.
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->agentID, reg->agentID);
  EXPECT_NE(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  // The first instruction event announces the action that came with the registration itself, so
  // listeners need not wait for a poll.
  EXPECT_EQ(runtime_->Named(kEventInstruction).front().arg, reg->action);
  EXPECT_EQ(runtime_->Count(kEventPayload), 1u);

  // A second call verifies the stored agent instead of registering again.
  auto again = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->agentID, reg->agentID);
  EXPECT_EQ(again->source, "filefolders");
  EXPECT_EQ(registeredAgents(), 1u);

  auto current = svc_->Registration().GetCurrentAgent();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->agentID, reg->agentID);
  EXPECT_EQ(current->action, "wait");
}

TEST_F(ServiceTest, StaleStoredAgentIsReplaced) {
  makeService();
  auto first = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(first.has_value());
  // A source path chosen under the old agent. The check at the end shows that replacing the agent
  // clears it, so the new one starts without the old choice.
  store_->Modify([](config::AppConfig& c) { c.sourcePath = "/srv/clients"; });
  // The service forgets the agent: its instruction now answers 410.
  ASSERT_TRUE(svc_->Client()->UnregisterAgent(core::Background(), first->agentID));
  ASSERT_EQ(instructionStatus(first->agentID), 410);

  auto second = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(second->agentID, first->agentID);
  EXPECT_EQ(store_->Get().agentID, second->agentID);
  EXPECT_EQ(store_->Get().source, "filefolders");
  EXPECT_EQ(store_->Get().sourcePath, "");
}

TEST_F(ServiceTest, VerificationFailureKeepsTheStoredAgent) {
  makeService();
  auto first = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(first.has_value());
  // A 500 says nothing about whether the agent still exists, unlike the 410 in the test above. The
  // stored ID has to stay and no second agent may be registered.
  srv_->InjectFault(devservice::Fault{devservice::FaultKind::InstructionStatus, 1, 500});

  auto again = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Message().starts_with("failed to verify agent " + first->agentID + ": "))
      << again.error().Message();
  EXPECT_EQ(store_->Get().agentID, first->agentID);
  EXPECT_EQ(registeredAgents(), 1u);
}

TEST_F(ServiceTest, NoWorkloadIsReportedAndNothingStored) {
  makeService("empty@orlank.example");
  hookUp();
  // The first pass goes through RegisterAgent and the second through EnsureRegistered. With
  // nothing stored both try to register, so both must end in the same error and each must emit its
  // own event, two in all.
  for (int i = 0; i < 2; ++i) {
    auto reg = i == 0 ? svc_->Registration().RegisterAgent(core::Background()) : svc_->Registration().EnsureRegistered(core::Background());
    ASSERT_FALSE(reg.has_value());
    EXPECT_EQ(reg.error().Message(), "NO_WORKLOAD");
    // Checked besides the text, so C++ callers can match the error by identity while the message
    // stays exactly the code "NO_WORKLOAD".
    EXPECT_TRUE(reg.error().Is(ErrNoWorkload));
  }
  EXPECT_EQ(runtime_->Count(kEventNoWorkload), 2u);
  EXPECT_EQ(store_->Get().agentID, "");
  EXPECT_EQ(svc_->Registration().GetSource(), "");
}

TEST_F(ServiceTest, ConcurrentCallersShareOneRegistration) {
  makeService();
  // The first request is slow, so every caller arrives while it runs.
  devservice::Fault slow;
  slow.kind = devservice::FaultKind::Delay;
  slow.delay = std::chrono::milliseconds(500);
  slow.scope = "api";
  srv_->InjectFault(slow);

  constexpr int kCallers = 10;
  // Sized up front so that each caller writes only its own slot; the tasks need no lock because no
  // two share an element.
  std::vector<std::string> ids(kCallers);
  std::vector<std::string> errs(kCallers);
  {
    // The results below are read without a lock, so all callers must have ended when this scope
    // closes.
    core::TaskGroup g;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value, because the loop goes on changing i while the tasks run.
      g.Go([&, i] {
        auto r = svc_->Registration().EnsureRegistered(core::Background());
        if (r) ids[i] = r->agentID;
        else errs[i] = r.error().Message();
      });
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errs[i], "") << i;
    EXPECT_EQ(ids[i], ids[0]) << i;
  }
  EXPECT_EQ(registeredAgents(), 1u);
  EXPECT_EQ(store_->Get().agentID, ids[0]);
}

TEST_F(ServiceTest, InvalidationHappensOnceUntilTheNextRegistration) {
  makeService();
  hookUp();
  auto reg = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(reg.has_value());
  // Drops the events of the registration, so the counts below concern the invalidation alone.
  runtime_->Clear();

  // The return value says whether this call did the invalidating. Later calls get false whatever
  // reason they give, and they emit no second event.
  EXPECT_TRUE(svc_->Registration().Invalidate("poll"));
  EXPECT_FALSE(svc_->Registration().Invalidate("poll"));
  EXPECT_FALSE(svc_->Registration().Invalidate("frontend"));
  EXPECT_EQ(runtime_->Count(kEventSessionInvalidated), 1u);
  EXPECT_EQ(store_->Get().agentID, "");
  EXPECT_EQ(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  EXPECT_FALSE(svc_->Feed().Supervisor()->Running());

  // Nothing is sent while invalidated.
  srv_->InjectFault(devservice::Fault{devservice::FaultKind::Register409, 1, 0});
  // The injected fault serves as a tripwire: if a registration request went out, its answer would
  // be 409 and the error would not be the local "AGENT_INVALIDATED".
  auto ensure = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_FALSE(ensure.has_value());
  EXPECT_EQ(ensure.error().Message(), "AGENT_INVALIDATED");
  EXPECT_TRUE(ensure.error().Is(ErrAgentInvalidated));
  // The fault was never used up and would otherwise hit the RegisterAgent call that follows.
  srv_->ClearFaults();

  // An explicit RegisterAgent lifts the invalidated state, which EnsureRegistered did not do
  // above. After it EnsureRegistered works again and verifies the new agent.
  auto again = svc_->Registration().RegisterAgent(core::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_NE(again->agentID, reg->agentID);
  auto verified = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_EQ(verified->agentID, again->agentID);
  EXPECT_TRUE(svc_->Feed().Supervisor()->Running());
  // A new registration can be lost again.
  EXPECT_TRUE(svc_->Registration().Invalidate("presign"));
}

TEST_F(ServiceTest, UnregisteringAnotherAgentLeavesOursAlone) {
  makeService();
  hookUp();
  auto ours = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(ours.has_value());
  // A second agent of the same account, registered by a separate client so that the service's
  // stored ID is not touched.
  auto other = newClientFor(srv_->IssueTokens().value().accessToken)->RegisterAgent(core::Background());
  ASSERT_TRUE(other && !other->bodyErr);
  ASSERT_NE(other->body.agentID, ours->agentID);

  ASSERT_TRUE(svc_->Registration().UnregisterAgentByID(core::Background(), other->body.agentID));
  EXPECT_EQ(instructionStatus(other->body.agentID), 410);
  EXPECT_EQ(store_->Get().agentID, ours->agentID);
  EXPECT_NE(svc_->Feed().Poller()->NextFire(), core::WallTime{});

  // Our own ID clears the stored agent and stops polling.
  ASSERT_TRUE(svc_->Registration().UnregisterAgentByID(core::Background(), ours->agentID));
  EXPECT_EQ(store_->Get().agentID, "");
  EXPECT_EQ(svc_->Feed().Poller()->NextFire(), core::WallTime{});
  // An empty ID is accepted as nothing to do and is no error.
  EXPECT_TRUE(svc_->Registration().UnregisterAgentByID(core::Background(), ""));
}

TEST_F(ServiceTest, UnregisterClearsTheAgentWhateverTheAnswer) {
  makeService();
  auto reg = svc_->Registration().EnsureRegistered(core::Background());
  ASSERT_TRUE(reg.has_value());
  // Already gone on the service's side: the DELETE is refused.
  ASSERT_TRUE(newClientFor(srv_->IssueTokens().value().accessToken)
                  ->UnregisterAgent(core::Background(), reg->agentID));
  // The caller still learns of the refusal, but the stored ID goes as well. Keeping it would leave
  // the service tied to an agent it can never unregister.
  auto st = svc_->UnregisterAgent(core::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unexpected status 410 from unregister");
  EXPECT_EQ(store_->Get().agentID, "");
  // Nothing left to unregister.
  EXPECT_TRUE(svc_->UnregisterAgent(core::Background()));
}

// ---- sign-out -------------------------------------------------------------------

TEST_F(ServiceTest, SignOutWhileUnreachableStillClearsTheSession) {
  makeService();
  hookUp();
  // An agent is needed so that the sign-out has a stored ID to clear.
  ASSERT_TRUE(svc_->Registration().EnsureRegistered(core::Background()).has_value());
  srv_->Stop();

  // Sign-out reports the failed requests and yet finishes the local part: the tokens, stored
  // credential, cached user and agent ID are all gone when it returns.
  auto st = svc_->Logout(core::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(svc_->Client()->AccessToken().empty());
  EXPECT_FALSE(creds_->Load(serviceapi::kCredentialService, serviceapi::kCredentialAccount).has_value());
  EXPECT_FALSE(svc_->Session().GetCachedCurrentUser(core::Background()).has_value());
  EXPECT_EQ(store_->Get().agentID, "");
  EXPECT_EQ(runtime_->Count(kEventLogout), 1u);
  // The service hears its own event and stops the background work.
  EXPECT_TRUE(WaitFor([&] { return !svc_->Feed().Supervisor()->Running(); }));
  EXPECT_EQ(svc_->Feed().Poller()->NextFire(), core::WallTime{});
}

TEST_F(ServiceTest, SignOutRevokesTheGrant) {
  makeService();
  hookUp();
  // Copied before the sign-out, which empties the client's own copy.
  std::string token = svc_->Client()->AccessToken();
  ASSERT_TRUE(svc_->Logout(core::Background()));
  auto user = newClientFor(token)->GetCurrentUser(core::Background());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 401);
  EXPECT_FALSE(svc_->Session().CheckLoginStatus(core::Background()).value());
}

// ---- bridge ---------------------------------------------------------------------

// The page's whole "Service" contract: each operation that takes a context
// in C++ is bound with its "NoCtx" twin, the rest under their name alone, and
// nothing else is bound.
TEST_F(ServiceTest, EveryContextOperationHasItsTwin) {
  makeService();
  // A fresh registry holds only what BindOperations adds, which lets the list be compared as a
  // whole.
  bridge::Registry r;
  svc_->BindOperations(r);
  // An operation that takes a context has to be added here and one without to the singles. The 28
  // twins count twice and the 8 singles once, which makes 64 bound names.
  const std::vector<std::string> twins = {
      "StartPKCELogin", "HandlePKCEAuthResponse", "CheckLoginStatus", "Logout", "GetCurrentUser",
      "GetAndCacheCurrentUser", "GetCachedCurrentUser", "GetActiveTenantID", "RegisterAgent", "EnsureRegistered",
      "UnregisterAgent", "UnregisterAgentByID", "ForceAgentInvalidation", "GetCurrentAgent", "GetAgentInstruction",
      "EmitCurrentAgentState", "UpdateAgentStatus", "InvalidateInstructionCache", "RefreshInstructionPollStatus",
      "TriggerInstructionFetch", "StartOrchestrator", "StopOrchestrator", "UploadLogs", "GetUploadURL",
      "GetUploadURLWithFilename", "ListAgents", "PrepareManifest", "RescanManifestFolders"};
  const std::vector<std::string> singles = {"GetCurrentAgentID", "GetIntermediaryDepth", "GetSource",
                                            "GetComponentLocation", "GetCachedManifestStats", "HasCachedManifest",
                                            "ClearManifestCache", "SaveManifestJSON"};
  std::vector<std::string> want = singles;
  for (const auto& op : twins) {
    want.push_back(op);
    want.push_back(op + "NoCtx");
  }
  // The vectors are compared element by element, so the expected names are put in order to match
  // the registry's list.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r.Methods("Service"), want);

  // Calls go in as the page makes them, with a JSON array of arguments; the twin takes no context,
  // so the array is empty.
  auto reg = r.Call("Service", "EnsureRegisteredNoCtx", core::Json::array());
  ASSERT_TRUE(reg.Ok()) << reg.body.dump();
  EXPECT_EQ(reg.body["result"]["source"], "filefolders");
  auto id = r.Call("Service", "GetCurrentAgentID", core::Json::array());
  EXPECT_EQ(id.body["result"], reg.body["result"]["agent_id"]);
  auto loc = r.Call("Service", "GetComponentLocation", core::Json::array());
  EXPECT_TRUE(loc.body["result"].is_null());
  // No sign-in is pending here, so any state is refused. The failure arrives as text in the body's
  // "error" field.
  auto bad = r.Call("Service", "HandlePKCEAuthResponseNoCtx", core::Json::array({"c", "s"}));
  EXPECT_EQ(bad.body["error"], "invalid state");
}

// ---- log upload -----------------------------------------------------------------

// Each test installs the process-wide log manager afresh in its own folder.
class LogUploadTest : public ServiceTest {
 protected:
  // The reset comes before the base set-up, so a manager left from an earlier test can't receive
  // this test's lines.
  void SetUp() override {
    logging::Manager::ResetForTesting();
    ServiceTest::SetUp();
  }
  // The order is reversed here: the service ends first, so none of its uploads can run while the
  // manager is being reset.
  void TearDown() override {
    ServiceTest::TearDown();
    logging::Manager::ResetForTesting();
  }

  // UploadLogs refuses to run without an agent ID, so the upload tests call this first. A failed
  // registration is reported here and gives an empty ID.
  std::string registered() {
    auto reg = svc_->Registration().EnsureRegistered(core::Background());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return reg ? reg->agentID : "";
  }
  std::vector<core::Json> logUploads() const {
    std::vector<core::Json> out;
    core::Json state = srv_->State();
    for (const auto& u : state["uploads"]) {
      if (u["type"] == "log") out.push_back(u);
    }
    return out;
  }
  std::string stored(const core::Json& upload) const {
    return core::ReadFile(srv_->StorageDir() + "/" + upload["key"].get<std::string>())
        .value_or("");
  }
  // Empty when no manager is installed or its file can't be read.
  std::string liveLog() const {
    auto m = logging::Manager::Get();
    return m ? core::ReadFile(m->FilePath()).value_or("") : "";
  }
};

TEST_F(LogUploadTest, UploadSendsASnapshotOfTheLiveLogAndDeletesIt) {
  makeService();
  std::string agent = registered();
  // The returned path names a snapshot that is already deleted. It still identifies the upload,
  // because the live log records the same file name.
  auto path = svc_->UploadLogs(core::Background());
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  std::string name = core::BaseName(*path);
  EXPECT_EQ(core::DirName(*path), core::TempDir());
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(name.rfind("orlank-log-upload-", 0), 0u) << name;
  EXPECT_TRUE(core::HasSuffix(name, ".txt")) << name;
  EXPECT_FALSE(core::Exists(*path));

  auto ups = logUploads();
  ASSERT_EQ(ups.size(), 1u) << srv_->State().dump();
  EXPECT_EQ(ups[0]["verdict"], "ok");
  EXPECT_EQ(ups[0]["agent_id"], agent);
  EXPECT_EQ(ups[0]["tenant_id"], "tenant-demo");
  EXPECT_EQ(ups[0]["content_type"], "text/plain");
  EXPECT_NE(stored(ups[0]).find("msg=\"system info\""), std::string::npos) << stored(ups[0]);
  // The log manager lives in the tenant's folder and records the upload.
  auto m = logging::Manager::Get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FilePath(), dir_ + "/logs/tenant-demo/orlank.log");
  std::string text = liveLog();
  // The completion line is written after the snapshot was taken, so the first upload can't contain
  // it. That is why the second upload is searched for the first snapshot's name.
  EXPECT_NE(text.find("msg=\"log upload completed\""), std::string::npos);
  EXPECT_NE(text.find("snapshot=" + name), std::string::npos) << text;

  // The live log is neither truncated nor rotated: the next upload holds both.
  ASSERT_TRUE(svc_->UploadLogs(core::Background()).has_value());
  ups = logUploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_NE(stored(ups[1]).find("snapshot=" + name), std::string::npos);
}

TEST_F(LogUploadTest, RefusalsBeforeAnythingIsSent) {
  // No agent yet: nothing is installed, nothing sent.
  makeService();
  auto r = svc_->UploadLogs(core::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "upload: agent id not set");
  // The agent ID is checked before the log is set up, so a refused upload leaves neither a manager
  // nor a folder behind.
  EXPECT_FALSE(logging::Manager::Get());
  EXPECT_FALSE(core::Exists(dir_ + "/logs"));

  // An empty live log: refused, no URL asked for.
  registered();
  // Installed by hand with the tenant and agent the upload itself will use, so the test can reach
  // the log file before the upload does.
  auto m = logging::Manager::Init("tenant-demo", svc_->Registration().GetCurrentAgentID(), false);
  ASSERT_TRUE(m.has_value());
  (*m)->LogSystemInfo(product::kVersion);  // already written: the upload's set-up adds nothing
  // Taken so that pending lines are in the file before it is cut to zero length; the copy itself
  // is thrown away.
  auto flushed = (*m)->SnapshotForUpload();
  ASSERT_TRUE(flushed.has_value());
  (void)core::RemoveFile(*flushed);
  ASSERT_EQ(::truncate((*m)->FilePath().c_str(), 0), 0);
  // The count is compared and not the content, since a request for an upload URL would add an
  // entry even without a PUT.
  size_t keysBefore = srv_->State()["uploads"].size();
  r = svc_->UploadLogs(core::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "upload: log file is empty, nothing to upload");
  EXPECT_EQ(srv_->State()["uploads"].size(), keysBefore);
}

TEST_F(LogUploadTest, PresignWithoutURLLeavesTheRegistrationAlone) {
  makeService();
  hookUp();
  std::string agent = registered();
  // The service forgets the agent behind our back: the URL request answers 4xx.
  ASSERT_TRUE(newClientFor(srv_->IssueTokens().value().accessToken)
                  ->UnregisterAgent(core::Background(), agent));
  auto r = svc_->UploadLogs(core::Background());
  ASSERT_FALSE(r.has_value());
  // The refused request shows up as a missing URL. A log upload is a side task, so it reports the
  // failure and neither clears the stored agent nor announces an invalidated session.
  EXPECT_EQ(r.error().Message(), "presign: empty url for log upload");
  EXPECT_EQ(svc_->Registration().GetCurrentAgentID(), agent);
  EXPECT_EQ(runtime_->Count(kEventSessionInvalidated), 0u);
  EXPECT_EQ(runtime_->Count("agent:presign:success"), 0u);
}

TEST_F(LogUploadTest, FailedPutIsLoggedWithoutTheURLsSignature) {
  makeService();
  registered();
  devservice::Fault f;
  f.kind = devservice::FaultKind::PutStatus;
  f.status = 503;
  srv_->InjectFault(f);
  auto r = svc_->UploadLogs(core::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("upload: upload failed: status 503", 0), 0u) << r.error().Message();
  // A presigned URL carries its signature in "X-Amz" parameters, so an error or log line quoting
  // the URL would contain that text.
  EXPECT_EQ(r.error().Message().find("X-Amz"), std::string::npos) << r.error().Message();
  std::string text = liveLog();
  EXPECT_NE(text.find("level=WARN msg=\"log upload failed\""), std::string::npos) << text;
  EXPECT_EQ(text.find("X-Amz-Signature"), std::string::npos);

  // The service unreachable: the presign request's own error.
  srv_->Stop();
  r = svc_->UploadLogs(core::Background());
  ASSERT_FALSE(r.has_value());
  // The prefix names the stage that failed: "presign: " for getting the URL and "upload: " for
  // sending the file, as in the first half of this test.
  EXPECT_EQ(r.error().Message().rfind("presign: ", 0), 0u) << r.error().Message();
}

TEST_F(LogUploadTest, PeriodicUploadRunsOnceAndStopsOnce) {
  Service::Options opts;
  opts.logUploadRequestTimeout = std::chrono::seconds(5);
  makeService("", {}, opts);
  registered();
  ASSERT_TRUE(svc_->UploadLogs(core::Background()).has_value());  // the log file, as a run's start makes it
  svc_->Logs().StopTicker();  // nothing runs: nothing to do
  ASSERT_TRUE(svc_->Logs().StartTicker(std::chrono::milliseconds(30)));
  // Starting while a task runs succeeds and changes nothing. The single "ticker started" line
  // counted below shows that no second task was created.
  ASSERT_TRUE(svc_->Logs().StartTicker(std::chrono::milliseconds(30)));
  // One upload was made by hand above, so three mean that the task has run at least twice.
  EXPECT_TRUE(WaitFor([&] { return logUploads().size() >= 3; }));
  // Two stops at the same moment: one stops the task, the other finds nothing.
  std::thread other([&] { svc_->Logs().StopTicker(); });
  // Both ways of stopping meet here, the service's own method and the ticker's.
  svc_->StopPeriodicLogUpload();
  other.join();
  size_t n = logUploads().size();
  // 100 ms covers three intervals of 30 ms, so a task that survived the stops would have added an
  // upload by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logUploads().size(), n);
  std::string text = liveLog();
  size_t started = 0;
  // Counts every occurrence: each search starts one character past the last match, and the loop
  // ends when nothing more is found.
  for (size_t at = 0; (at = text.find("msg=\"log upload ticker started\" ", at)) != std::string::npos; ++at) ++started;
  EXPECT_EQ(started, 1u) << text;
  EXPECT_NE(text.find("interval=30ms"), std::string::npos) << text;

  // A failing upload never ends the task; a new start after a stop runs again.
  devservice::Fault f;
  f.kind = devservice::FaultKind::PutStatus;
  f.status = 500;
  f.count = 2;
  srv_->InjectFault(f);
  ASSERT_TRUE(svc_->Logs().StartTicker(std::chrono::milliseconds(30)));
  EXPECT_TRUE(WaitFor([&] { return logUploads().size() >= n + 1; }));
  svc_->Logs().StopTicker();
  text = liveLog();
  EXPECT_NE(text.find("level=WARN msg=\"periodic log upload failed\""), std::string::npos) << text;
}

TEST_F(LogUploadTest, SignOutUploadsTheLog) {
  makeService();
  hookUp();
  registered();
  ASSERT_TRUE(svc_->Logout(core::Background()));
  // Signing out clears the stored agent ID, without which an upload is refused, so the log has to
  // go out before that step. It is already there when Logout returns.
  EXPECT_EQ(logUploads().size(), 1u);
}

// The log of a whole sign-in under ORLANK_AUTH_DEBUG=1, uploaded: no token,
// code, verifier or secret in it, nor a presigned URL's signature.
TEST_F(LogUploadTest, UploadedLogHoldsNoSecretsOfASignIn) {
  ::setenv("ORLANK_AUTH_DEBUG", "1", 1);
  // The log file exists from the start, so every line of the sign-in lands in it.
  ASSERT_TRUE(logging::Manager::Init("tenant-demo", "", false).has_value());
  makeService("", {}, {}, /*signIn=*/false);
  hookUp();
  auto login = svc_->Session().StartPKCELogin(core::Background());
  ASSERT_TRUE(login.has_value());
  auto link = srv_->CompleteSignIn(*login);
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  auto q = core::ParseURL(*link)->Query();
  std::string code = q.Get("code");
  ASSERT_TRUE(svc_->HandlePKCEAuthResponse(core::Background(), code, q.Get("state")));
  registered();
  // A refresh too, so the rotated refresh token passes through.
  srv_->ExpireAccessTokens();
  // With the access token expired, a true answer needs a refresh first.
  ASSERT_TRUE(svc_->Session().CheckLoginStatus(core::Background()).value());
  auto presigned = srv_->PresignURL("tenant-demo", svc_->Registration().GetCurrentAgentID(), "log");
  ASSERT_TRUE(presigned.has_value());
  ASSERT_TRUE(svc_->UploadLogs(core::Background()).has_value());
  ASSERT_TRUE(svc_->UploadLogs(core::Background()).has_value());  // the first upload's lines included
  ::unsetenv("ORLANK_AUTH_DEBUG");

  auto ups = logUploads();
  ASSERT_EQ(ups.size(), 2u);
  // The second upload is searched because it also holds the lines written about the first one,
  // among them any that deal with its presigned URL.
  std::string uploaded = stored(ups[1]);
  ASSERT_NE(uploaded.find("system info"), std::string::npos);
  // Without this check the search for secrets could pass simply because the debug lines were never
  // written.
  ASSERT_NE(uploaded.find("PKCE Exchange: code(len)="), std::string::npos) << "no debug lines: " << uploaded;
  // Loaded after the refresh, so this is the current refresh token and not the one from the
  // sign-in.
  std::string refresh = creds_->Load(serviceapi::kCredentialService, serviceapi::kCredentialAccount).value_or("");
  ASSERT_FALSE(refresh.empty());
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"access token", svc_->Client()->AccessToken()},
      {"refresh token", refresh},
      {"code", code},
      {"client secret", std::string(devservice::kDemoClientSecret)},
      {"signature", "X-Amz-Signature"},
  };
  for (const auto& [what, value] : secrets) {
    // An empty string is found at position 0 of any text, so a missing value would look like a
    // leaked one; this stops with the name of the empty entry instead.
    ASSERT_FALSE(value.empty()) << what;
    EXPECT_EQ(uploaded.find(value), std::string::npos) << what << " in the uploaded log:\n" << uploaded;
  }
}

}  // namespace
}  // namespace orlank::hub
