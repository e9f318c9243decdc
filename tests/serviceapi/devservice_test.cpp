// The client against the stand-in service, in process on an ephemeral port:
// the sign-in exchange, refresh with rotation, 401 recovery, the agent
// registry endpoints and sign-out.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include "serviceapi/client.h"
#include "serviceapi/reply_util.h"
#include "serviceapi/test_support.h"
#include "core/strings.h"
#include "devservice/server.h"

namespace orlank::serviceapi {
namespace {

using testing::decoded;
using testing::errText;

using testing::CountingStore;
using testing::LogCapture;
using testing::ScopedEnv;

// Each of the 32 digest bytes becomes two lower-case hex digits, 64 characters in all; the zero
// padding matters, since byte 0x0a must give "0a" and not "a". MintCode is given this digest while
// ExchangeAuthCode is given the verifier itself, and the service pairs the two.
std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Gives each test its own service, store and client, so tokens, agents and injected faults do not
// carry over from one test to the next.
class DevServiceTest : public ::testing::Test {
 protected:
  // The service must start first because the client needs its base URL. A failed assertion here
  // makes gtest skip the test body, so tests may use client_ and srv_ without checking them.
  void SetUp() override {
    cfg_ = devservice::Config::Demo();
    auto srv = devservice::Server::Start(cfg_);
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    store_ = std::make_shared<CountingStore>();
    auto c = Client::New(
        {WithBaseURL(srv_->BaseURL()), WithCredentialStore(store_), WithClientSecret(cfg_.clientSecret)});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = *c;
  }
  // The log outputs are process-wide. gtest runs TearDown even when an assertion ended the body
  // early, so a capture set up by one test does not swallow the lines of the next.
  void TearDown() override {
    LogCapture::Uninstall();
    logging::SetDefault(logging::Logger(std::make_shared<logging::TextHandler>(logging::StderrSink())));
  }

  // The browser part of the sign-in, done by the stand-in's test helper.
  void signIn(const std::string& email = "") {
    // The counter makes every verifier within a test different. The first is "verifier-1-" plus 36
    // characters, 47 in all, which keeps it above the 43 that PKCE asks for.
    const std::string verifier = "verifier-" + std::to_string(++n_) + "-abcdefghijklmnopqrstuvwxyz0123456789";
    auto code = srv_->MintCode(sha256Hex(verifier), email);
    // A failed ASSERT returns from signIn only: the failure is recorded, but the calling test
    // carries on with its next line.
    ASSERT_TRUE(code) << code.error().Message();
    auto st = client_->ExchangeAuthCode(bg_, *code, verifier);
    ASSERT_TRUE(st) << st.error().Message();
  }

  devservice::Config cfg_;
  // Declared before client_, so it is destroyed after it and the service outlasts the fixture's
  // hold on the client.
  std::unique_ptr<devservice::Server> srv_;
  // Shared with the client, so a test can see what the client stored or swap the token behind its
  // back.
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<Client> client_;
  core::ContextPtr bg_ = core::Background();
  int n_ = 0;
};

TEST_F(DevServiceTest, SignInRefreshAndSignOut) {
  // value_or(false) counts an error as signed out, so this check cannot tell the two apart; the
  // flaky-service test below does that.
  EXPECT_FALSE(client_->CheckSignIn(bg_).value_or(false));
  signIn();
  EXPECT_TRUE(client_->CheckSignIn(bg_).value_or(false));
  // A copy, kept to compare with the stored token after the rotation.
  auto first = store_->Token();
  ASSERT_TRUE(first);

  auto r = client_->GetCurrentUser(bg_);
  ASSERT_TRUE(decoded(r));
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body.empty());

  // The service rotates: the new refresh token replaces the stored one.
  const std::string oldAccess = client_->AccessToken();
  ASSERT_TRUE(client_->RefreshAccessToken(bg_));
  EXPECT_NE(client_->AccessToken(), oldAccess);
  ASSERT_TRUE(store_->Token());
  EXPECT_NE(*store_->Token(), *first);
  EXPECT_TRUE(client_->CheckSignIn(bg_).value_or(false));

  // Sign-out revokes on the service; the client then forgets its tokens.
  auto out = client_->Logout(bg_);
  // decoded only says that an answer arrived and its body parsed, whatever the status, so the 2xx
  // range is checked separately.
  ASSERT_TRUE(decoded(out));
  EXPECT_GE(out->status, 200);
  EXPECT_LE(out->status, 299);
  client_->ClearTokens(bg_);
  EXPECT_FALSE(store_->Token());
  EXPECT_FALSE(client_->CheckSignIn(bg_).value_or(false));
}

// The code is minted for the digest of one verifier and redeemed with another. The refusal must
// leave nothing behind, neither an access token in the client nor a refresh token in the store.
TEST_F(DevServiceTest, AWrongVerifierIsRefused) {
  auto code = srv_->MintCode(sha256Hex("the-right-verifier-0123456789abcdefghijklmnop"));
  ASSERT_TRUE(code);
  auto st = client_->ExchangeAuthCode(bg_, *code, "a-wrong-verifier-0123456789abcdefghijklmnopq");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "authorization_code exchange failed: 400 Bad Request");
  EXPECT_TRUE(client_->AccessToken().empty());
  EXPECT_FALSE(store_->Token());
}

TEST_F(DevServiceTest, ExpiredAccessTokenRecoversWithOneRefresh) {
  signIn();
  // Only the service's side changes: the client still holds its old access token and learns of the
  // expiry from a 401.
  srv_->ExpireAccessTokens();
  auto r = client_->GetCurrentUser(bg_);
  ASSERT_TRUE(decoded(r)) << errText(r);
  EXPECT_EQ(r->status, 200);
  // The fixture's store is new, so the count starts at zero; a needless second refresh would make
  // it 3.
  EXPECT_EQ(store_->saves, 2);  // the sign-in and one rotation
}

TEST_F(DevServiceTest, RejectedRefreshTokenIsDeleted) {
  signIn();
  // Put writes to the inner store directly, so the client is not told and the save counter does
  // not move. The refresh below has to present this unknown token.
  store_->Put("rt_not-a-token-the-service-knows");
  auto st = client_->RefreshAccessToken(bg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refresh_token exchange failed: 400 Bad Request");
  EXPECT_FALSE(store_->Token());
  // The access token is left as it was.
  EXPECT_TRUE(client_->CheckSignIn(bg_).value_or(false));
}

// The ID from the registration is threaded through every later call, so the steps depend on their
// order: read, upload URLs, list, patch and finally removal.
TEST_F(DevServiceTest, AgentRegistryRoundTrip) {
  signIn();
  auto reg = client_->RegisterAgent(bg_);
  ASSERT_TRUE(decoded(reg)) << errText(reg);
  ASSERT_GE(reg->status, 200);
  ASSERT_LE(reg->status, 299);
  const std::string id = reg->body.agentID;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(reg->body.source, SourceFileFolders);

  auto ins = client_->GetAgentInstruction(bg_, id);
  ASSERT_TRUE(decoded(ins));
  EXPECT_EQ(ins->status, 200);
  EXPECT_EQ(ins->body.action, ActionManifest);

  auto url = client_->GetPresignedURL(bg_, id, UploadTypeManifest);
  ASSERT_TRUE(decoded(url));
  EXPECT_TRUE(core::HasPrefix(url->body.url, srv_->BaseURL() + "/storage/")) << url->body.url;
  auto named = client_->GetPresignedURLWithFilename(bg_, id, UploadTypePackage, "part 1.zip");
  ASSERT_TRUE(decoded(named));
  EXPECT_FALSE(named->body.url.empty());

  auto listed = client_->ListAgents(bg_);
  ASSERT_TRUE(decoded(listed));
  bool found = false;
  // The comparison binds tighter than |=, so one match sets found and later agents cannot clear
  // it. An entry without the key yields "" and does not match, as id is not empty.
  for (const auto& a : listed->body) found |= a.value("agent_id", "") == id;
  EXPECT_TRUE(found);

  auto patched = client_->PatchAgent(bg_, id, PatchAgentRequest{std::string(PatchStatusError), "scan failed", ""});
  ASSERT_TRUE(decoded(patched));
  // Any answer short of a server failure passes here, a 4xx included.
  EXPECT_LT(patched->status, 500);

  ASSERT_TRUE(client_->UnregisterAgent(bg_, id));
  auto after = client_->GetAgentInstruction(bg_, id);
  // An HTTP refusal is still an answer: the reply decodes and the refusal shows in its status, not
  // as a failed result.
  ASSERT_TRUE(decoded(after));
  EXPECT_GE(after->status, 400);
  // A second unregistration of the same ID is no longer a success.
  EXPECT_FALSE(client_->UnregisterAgent(bg_, id));
}

TEST_F(DevServiceTest, InjectedFaultsReachTheCaller) {
  signIn();
  // The injected 409 must come back as the reply's status, not be turned into an error or retried
  // away.
  srv_->InjectFault(devservice::Fault{devservice::FaultKind::Register409});
  auto reg = client_->RegisterAgent(bg_);
  ASSERT_TRUE(decoded(reg));
  EXPECT_EQ(reg->status, 409);

  // A single 401 is recovered by a refresh and a marked repeat.
  srv_->InjectFault(devservice::Fault{devservice::FaultKind::API401});
  auto r = client_->GetCurrentUser(bg_);
  ASSERT_TRUE(decoded(r));
  EXPECT_EQ(r->status, 200);
}

TEST_F(DevServiceTest, ConcurrentExpiredRequestsKeepTheRefreshChain) {
  signIn();
  srv_->ExpireAccessTokens();
  constexpr int kThreads = 6;
  // Atomic because six threads count into it. They record no gtest assertions themselves; the
  // checks follow after the join.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = client_->GetCurrentUser(bg_);
      if (decoded(r) && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // One success is enough, because the test is about the token chain: with rotation, two refreshes
  // presenting the same token could leave a dead one in the store.
  EXPECT_GE(ok.load(), 1);
  // Every refresh presented the token stored by the one before it, so the
  // stored token still works.
  ASSERT_TRUE(store_->Token());
  ASSERT_TRUE(client_->RefreshAccessToken(bg_));
  EXPECT_TRUE(client_->CheckSignIn(bg_).value_or(false));
}

TEST_F(DevServiceTest, DebugLinesOfASignInAndRefreshHoldNoSecret) {
  // The client was already built in SetUp, so the test relies on the variable being read after
  // construction.
  ScopedEnv debug("ORLANK_AUTH_DEBUG", "1");
  auto logs = LogCapture::Install();
  // Structured lines too, should anything write one.
  logging::SetDefault(logging::Logger(std::make_shared<logging::TextHandler>(logs)));
  const std::string verifier = "debug-verifier-0123456789abcdefghijklmnopqrstu";
  auto code = srv_->MintCode(sha256Hex(verifier));
  ASSERT_TRUE(code);
  // Done by hand and not through signIn, because the code and the verifier are among the secrets
  // searched for below.
  ASSERT_TRUE(client_->ExchangeAuthCode(bg_, *code, verifier));
  const std::string access1 = client_->AccessToken();
  const std::string refresh1 = *store_->Token();
  // Forces the 401 recovery, so the log also covers a refresh and there is a second pair of tokens
  // to look for.
  srv_->ExpireAccessTokens();
  ASSERT_EQ(client_->GetCurrentUser(bg_)->status, 200);
  const std::string access2 = client_->AccessToken();
  const std::string refresh2 = *store_->Token();
  ASSERT_NE(access1, access2);

  const std::string all = logs->All();
  // These two lines prove that debug output was really captured; without them an empty log would
  // pass the search below.
  EXPECT_NE(all.find("PKCE Exchange Response: status=200"), std::string::npos) << all;
  EXPECT_NE(all.find("AuthClient: Header Authorization: ***redacted***"), std::string::npos) << all;
  // substr(6) cuts "Basic " off the header, so the encoded credentials are found even if they were
  // logged without the scheme.
  for (const std::string& secret :
       {*code, verifier, access1, access2, refresh1, refresh2, cfg_.clientSecret, client_->BasicHeader().substr(6)}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "a secret reached the log:\n" << all;
  }
}

// CheckSignIn has three outcomes: true, false, and an error when the service could not be asked.
// The test drives it through all three and checks that only a real refusal costs the user the
// stored token.
TEST_F(DevServiceTest, FlakyServiceFaultsTellUnreachableFromSignedOut) {
  signIn();
  ASSERT_TRUE(client_->CheckSignIn(bg_).value());
  // Every request dropped unanswered: nothing is proven either way.
  devservice::Fault drop;
  drop.kind = devservice::FaultKind::Drop;
  // Far longer than the test runs, so the fault ends through ClearFaults and not by running out.
  drop.duration = std::chrono::minutes(5);
  srv_->InjectFault(drop);
  auto r = client_->CheckSignIn(bg_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::HasPrefix(r.error().Message(), "Get \"")) << r.error().Message();
  // Losing the token here would turn a network outage into a sign-out.
  EXPECT_TRUE(store_->Token().has_value());
  srv_->ClearFaults();
  EXPECT_TRUE(client_->CheckSignIn(bg_).value());

  // The agent list answers the injected status, as many times as asked.
  devservice::Fault list;
  list.kind = devservice::FaultKind::AgentListStatus;
  list.status = 500;
  // The first two list calls use the fault up and the third gets the normal 200.
  list.count = 2;
  srv_->InjectFault(list);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client_->ListAgents(bg_)->status, 500);
  EXPECT_EQ(client_->ListAgents(bg_)->status, 200);

  // A forgotten agent's resource answers 404 and it leaves the list.
  auto reg = client_->RegisterAgent(bg_);
  ASSERT_TRUE(decoded(reg));
  const std::string id = reg->body.agentID;
  // Removes the agent on the service alone, without a request from the client. The second call
  // below returns false because the agent is already gone.
  ASSERT_TRUE(srv_->ForgetAgent(id));
  EXPECT_EQ(client_->GetAgentInstruction(bg_, id)->status, 404);
  auto listed = client_->ListAgents(bg_);
  for (const auto& a : listed->body) EXPECT_NE(a.value("agent_id", ""), id);
  EXPECT_FALSE(srv_->ForgetAgent(id));

  // Revoked tokens: the refresh is refused and the user is signed out.
  srv_->RevokeTokens();
  // A value of false, not an error: this time the service did answer, so the sign-out is certain
  // and the token goes.
  EXPECT_FALSE(client_->CheckSignIn(bg_).value());
  EXPECT_FALSE(store_->Token().has_value());
}

}  // namespace
}  // namespace orlank::serviceapi
