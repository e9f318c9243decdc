// Sign-in against the stand-in: authorize endpoint, web login, token grants.
#include <regex>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "core/url.h"
#include "devservice/crypto.h"
#include "http_helpers.h"

namespace orlank::devservice::testing {
namespace {

// 64 characters pass the length check that turns "abc" away with invalid_request, so tests using
// this value get as far as the grant itself.
const std::string kVerifier = std::string(64, 'a');

// Starts from a request the server accepts and applies the overrides on top, so a test can spoil
// one parameter and leave the rest valid.
std::string authorizeQuery(const std::map<std::string, std::string>& overrides = {}) {
  core::Values v;
  v.Set("client_id", "orlank_migration_agent");
  // The challenge is the SHA-256 of the verifier as 64 lowercase hex digits, not the base64url
  // text of standard PKCE. The lowercase method name "s256" goes with it; the standard spelling
  // "S256" is refused.
  v.Set("code_challenge", SHA256Hex(kVerifier));
  v.Set("code_challenge_method", "s256");
  v.Set("device_description", "file-migration-agent (PC-01)");
  v.Set("redirect_uri", "orlank-file-migration-agent://auth-response");
  v.Set("response_type", "code");
  v.Set("state", "0123456789abcdef0123456789abcdef");
  v.Set("user_approved", "true");
  for (const auto& [k, val] : overrides) {
    // The marker removes the parameter, while an empty value keeps it: {"state", ""} overwrites
    // the state with nothing, {"state", "<absent>"} sends no state at all.
    if (val == "<absent>") v.Del(k);
    else v.Set(k, val);
  }
  return v.Encode();
}

// Encodes the pairs as a form body. The map holds one value per key, so a repeated parameter
// cannot be built with it.
std::string formOf(const std::map<std::string, std::string>& kv) {
  core::Values v;
  for (const auto& [k, val] : kv) v.Set(k, val);
  return v.Encode();
}

// The code and state of a deep link orlank-file-migration-agent://auth-response?code=…&state=…
std::pair<std::string, std::string> codeAndState(const std::string& link) {
  // A link that does not parse gives two empty strings, which then fail the callers' check of the
  // state.
  auto u = core::ParseURL(link);
  if (!u) return {};
  auto q = u->Query();
  return {q.Get("code"), q.Get("state")};
}

class SignInTest : public ServiceTest {
 protected:
  // Replaces the base SetUp without calling it, so one server is started and not two. With both
  // switches on, a single GET of the authorize endpoint answers with the deep link, and no login
  // or approval page comes between.
  void SetUp() override {
    Config c = TestConfig();
    c.autoApprove = true;
    c.autoSignIn = true;
    StartWith(c);
  }
  // A code through the authorize endpoint, as the browser would receive it.
  std::string AuthorizeCode() {
    // The client does not follow redirects by default, so the 302 and its Location stay visible
    // here.
    auto r = Client().Get("/wg/authorize?" + authorizeQuery());
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 302);
    auto [code, state] = codeAndState(r->get_header_value("Location"));
    // The state must come back unchanged, since the agent uses it to match the answer to its own
    // request.
    EXPECT_EQ(state, "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(core::HasPrefix(r->get_header_value("Location"), "orlank-file-migration-agent://auth-response?"));
    return code;
  }
  // Checks nothing itself, because several tests need the refusal as the server sent it.
  httplib::Result Exchange(const std::string& code, const std::string& verifier) {
    return TokenRequest(formOf({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}}));
  }
};

TEST_F(SignInTest, CodeFlowGivesTokensThatReadTheUserRecord) {
  auto r = Exchange(AuthorizeCode(), kVerifier);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto tokens = ParseBody(r);
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["expires_in"], 300);
  // Both must be strings before they are used below: converting another JSON type to std::string
  // throws instead of failing the expectation.
  ASSERT_TRUE(tokens["access_token"].is_string());
  ASSERT_TRUE(tokens["refresh_token"].is_string());

  auto user = Client().Get("/wg/users/0", Bearer(tokens["access_token"]));
  ASSERT_TRUE(user);
  ASSERT_EQ(user->status, 200);
  // "users" holds a single record here, not an array, so its fields are read directly.
  auto rec = ParseBody(user)["users"];
  EXPECT_EQ(rec["tenant_id"], "tenant-demo");
  EXPECT_EQ(rec["entity_id"], "entity-demo-1");
  EXPECT_EQ(rec["email"], "demo@orlank.example");
  EXPECT_EQ(rec["name"], "Demo User");

  // A missing token and an unknown one are both answered with 401.
  auto anon = Client().Get("/wg/users/0");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  auto wrong = Client().Get("/wg/users/0", Bearer("at_not-a-token"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(SignInTest, WrongVerifierSpendsTheCode) {
  std::string code = AuthorizeCode();
  // The wrong verifier has the right length, so it is refused as invalid_grant for not matching
  // the challenge, not as invalid_request for its form.
  auto bad = Exchange(code, std::string(64, 'b'));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(ParseBody(bad)["error"], "invalid_grant");
  // The right verifier cannot rescue a code once it was tried.
  auto again = Exchange(code, kVerifier);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
}

TEST_F(SignInTest, ReusedCodeIsRefusedAndRevokesItsTokens) {
  std::string code = AuthorizeCode();
  auto first = Exchange(code, kVerifier);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  // Kept from the successful exchange to show below that a token which was good is withdrawn.
  std::string access = ParseBody(first)["access_token"];
  auto second = Exchange(code, kVerifier);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(ParseBody(second)["error"], "invalid_grant");
  // The second use of the code takes back what the first one issued: the access token now gets 401
  // although its five minutes have not passed.
  auto user = Client().Get("/wg/users/0", Bearer(access));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 401);
}

TEST_F(SignInTest, TokenEndpointChecksClientAndRequest) {
  struct Case {
    const char* name;
    std::string form;
    std::string auth;  // "" = correct Basic header
    int status;
    const char* error;
  };
  // The order of the server's checks shows in the expected errors. A bad client gets
  // invalid_client even though its refresh token "x" is unknown too, and the short verifier gets
  // invalid_request although the code "nope" does not exist either.
  const std::vector<Case> cases = {
      {"wrong secret", formOf({{"grant_type", "refresh_token"}, {"refresh_token", "x"}}), "Basic " + Base64Encode("orlank_migration_agent:nope"), 401, "invalid_client"},
      {"wrong client", formOf({{"grant_type", "refresh_token"}, {"refresh_token", "x"}}), "Basic " + Base64Encode("other:" + std::string(kDemoClientSecret)), 401, "invalid_client"},
      {"no client auth", formOf({{"grant_type", "refresh_token"}, {"refresh_token", "x"}}), "none", 401, "invalid_client"},
      {"no grant type", formOf({{"code", "x"}}), "", 400, "invalid_request"},
      {"unknown grant", formOf({{"grant_type", "password"}}), "", 400, "unsupported_grant_type"},
      {"unknown code", formOf({{"grant_type", "authorization_code"}, {"code", "nope"}, {"code_verifier", kVerifier}}), "", 400, "invalid_grant"},
      {"short verifier", formOf({{"grant_type", "authorization_code"}, {"code", "nope"}, {"code_verifier", "abc"}}), "", 400, "invalid_request"},
      {"unknown refresh token", formOf({{"grant_type", "refresh_token"}, {"refresh_token", "rt_x"}}), "", 400, "invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    // An empty auth sends the correct header, "none" sends no header, and other text goes out as
    // it stands. TokenRequest cannot be used here because it adds a Basic header to each request.
    if (c.auth.empty()) h.emplace("Authorization", BasicAuth());
    else if (c.auth != "none") h.emplace("Authorization", c.auth);
    auto r = Client().Post("/wg/token", h, c.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(ParseBody(r)["error"], c.error);
    // Refusals must carry the no-store header as well, not just answers that hold tokens.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
}

TEST_F(SignInTest, RefreshRotatesAndExpiredAccessTokensAreRefused) {
  auto r = Exchange(AuthorizeCode(), kVerifier);
  ASSERT_TRUE(r);
  auto first = ParseBody(r);
  // Ends the access tokens at once instead of waiting out their five minutes. The refresh token
  // has to survive this, as the next step redeems it.
  srv_->ExpireAccessTokens();
  auto expired = Client().Get("/wg/users/0", Bearer(first["access_token"]));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401);

  auto rotated = TokenRequest(formOf({{"grant_type", "refresh_token"}, {"refresh_token", first["refresh_token"]}}));
  ASSERT_TRUE(rotated);
  ASSERT_EQ(rotated->status, 200);
  auto second = ParseBody(rotated);
  // Rotation replaces both tokens, not just the access token.
  EXPECT_NE(second["refresh_token"], first["refresh_token"]);
  EXPECT_NE(second["access_token"], first["access_token"]);
  auto ok = Client().Get("/wg/users/0", Bearer(second["access_token"]));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // A refresh token works once: the first was spent by the rotation above.
  auto old = TokenRequest(formOf({{"grant_type", "refresh_token"}, {"refresh_token", first["refresh_token"]}}));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 400);
  // Presenting the spent token does not harm its successor, unlike a reused code, which revokes
  // the tokens issued for it.
  auto next = TokenRequest(formOf({{"grant_type", "refresh_token"}, {"refresh_token", second["refresh_token"]}}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(SignInTest, DeleteTokenSignsOut) {
  auto r = Exchange(AuthorizeCode(), kVerifier);
  ASSERT_TRUE(r);
  auto t = ParseBody(r);
  // The access token alone identifies the sign-in to end; no Basic header is sent.
  auto del = Client().Delete("/wg/token", Bearer(t["access_token"]));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  auto user = Client().Get("/wg/users/0", Bearer(t["access_token"]));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 401);
  // Signing out must reach the refresh token too, or the session could be renewed after it was
  // ended.
  auto refresh = TokenRequest(formOf({{"grant_type", "refresh_token"}, {"refresh_token", t["refresh_token"]}}));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 400);
  // The second delete gets 401 and not 204, because the token that would authorize it is gone.
  auto again = Client().Delete("/wg/token", Bearer(t["access_token"]));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
}

TEST_F(SignInTest, AuthorizeNamesTheBadParameter) {
  struct Case {
    std::string key, value, says;
  };
  // Each row changes one parameter of a valid request. A challenge of 63 characters is too short,
  // and 64 capital letters have the right length but are not lowercase hex.
  const std::vector<Case> cases = {
      {"client_id", "someone_else", "client_id"},
      {"response_type", "token", "response_type"},
      {"code_challenge", std::string(63, 'a'), "code_challenge"},
      {"code_challenge", std::string(64, 'A'), "code_challenge"},
      {"code_challenge_method", "S256", "code_challenge_method"},
      {"code_challenge_method", "plain", "code_challenge_method"},
      {"state", "", "state"},
      {"state", "<absent>", "state"},
      {"redirect_uri", "https://evil.example/cb", "redirect_uri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto r = Client().Get("/wg/authorize?" + authorizeQuery({{c.key, c.value}}));
    ASSERT_TRUE(r);
    // A bad parameter is answered with a 400 page, not with a redirect, so an unknown redirect_uri
    // is never followed.
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
  }
}

// The login URL the agent builds: the authorize URL form-encoded into the
// fragment and percent-encoded once more.
std::string loginURL(const std::string& base, const std::string& query) {
  core::Values v;
  // Encode turns an "&" inside the authorize query into "%26", which keeps the whole URL in this
  // one value.
  v.Set("redirect_url", base + "/wg/authorize?" + query);
  // The second encoding makes that "%26" into "%2526", so the reader of the fragment has to decode
  // twice.
  return base + "/#" + core::FragmentEscape("/login?" + v.Encode());
}

TEST_F(SignInTest, CompleteSignInFollowsTheAgentsLoginURL) {
  // Goes from the login URL to the deep link in one call on the server object, with no browser or
  // page in between.
  auto link = srv_->CompleteSignIn(loginURL(srv_->BaseURL(), authorizeQuery()));
  ASSERT_TRUE(link) << link.error().Message();
  auto [code, state] = codeAndState(*link);
  EXPECT_EQ(state, "0123456789abcdef0123456789abcdef");
  auto r = Exchange(code, kVerifier);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // The authorize endpoint's complaint has to reach the caller in the error message, so the
  // parameter name is searched for there.
  auto bad = srv_->CompleteSignIn(loginURL(srv_->BaseURL(), authorizeQuery({{"code_challenge_method", "S256"}})));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("code_challenge_method"), std::string::npos);
  // A plain page address carries no login route, so there is no sign-in to complete.
  EXPECT_FALSE(srv_->CompleteSignIn(srv_->BaseURL() + "/"));
}

// The browser path: login route, session cookie, approval form.
class BrowserSignInTest : public ServiceTest {};

TEST_F(BrowserSignInTest, LoginRouteApprovalAndDeepLink) {
  // The client keeps no cookies between requests. The session cookie is therefore passed by hand
  // below, and leaving it out acts as a signed-out browser.
  auto cli = Client();
  std::string authorizePath = "/wg/authorize?" + authorizeQuery();
  auto first = cli.Get(authorizePath);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 302);
  std::string loc = first->get_header_value("Location");
  ASSERT_TRUE(core::HasPrefix(loc, "/#/login?redirect_url=")) << loc;
  // The fragment holds the authorize URL encoded twice, as the agent writes
  // it; the HTTP client library already undid the outer encoding of Location.
  auto q = core::ParseQuery(loc.substr(loc.find('?') + 1));
  std::string redirect = q.Get("redirect_url");
  // One parse gives back the full authorize URL with its own query still encoded, ready to be
  // requested again.
  EXPECT_EQ(redirect, srv_->BaseURL() + authorizePath);

  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"login\""), std::string::npos);

  auto wrong = cli.Post("/web/login", R"({"email":"demo@orlank.example","password":"nope"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  // The credentials are right but sent as a form, so the refusal is for the content type alone.
  auto notJSON = cli.Post("/web/login", "email=demo@orlank.example&password=demo", "application/x-www-form-urlencoded");
  ASSERT_TRUE(notJSON);
  EXPECT_EQ(notJSON->status, 415);

  core::Json login{{"email", "demo@orlank.example"}, {"password", "demo"}, {"redirect_url", redirect}};
  auto ok = cli.Post("/web/login", core::Marshal(login), "application/json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(ParseBody(ok)["redirect"], redirect);
  std::string cookie = ok->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  // Keeps the name=value part before the first ";", since attributes such as HttpOnly do not
  // belong in a Cookie request header.
  cookie = cookie.substr(0, cookie.find(';'));

  auto session = cli.Get("/web/session", {{"Cookie", cookie}});
  ASSERT_TRUE(session);
  EXPECT_EQ(ParseBody(session)["signed_in"], true);
  EXPECT_EQ(ParseBody(cli.Get("/web/session"))["signed_in"], false);

  // A redirect target on another host is replaced by "/", so the login page cannot be used to send
  // the user elsewhere.
  login["redirect_url"] = "https://evil.example/steal";
  auto offsite = cli.Post("/web/login", core::Marshal(login), "application/json");
  ASSERT_TRUE(offsite);
  EXPECT_EQ(ParseBody(offsite)["redirect"], "/");

  // The same path that redirected to the login before now shows the approval page, because the
  // session cookie is present.
  auto approval = cli.Get(authorizePath, {{"Cookie", cookie}});
  ASSERT_TRUE(approval);
  ASSERT_EQ(approval->status, 200);
  EXPECT_NE(approval->body.find("file-migration-agent (PC-01)"), std::string::npos);
  std::smatch m;
  std::regex csrfRe("name=\"csrf\" value=\"([0-9a-f]+)\"");
  ASSERT_TRUE(std::regex_search(approval->body, m, csrfRe));
  // Copied out at once: m points into the page body and is overwritten by the next search.
  std::string csrf = m[1];

  // The form repeats the authorize parameters and adds the decision and the page's csrf value.
  core::Values form = core::ParseQuery(authorizeQuery());
  form.Set("decision", "approve");
  // A valid session with a made-up csrf value must get 403. The real value still works afterwards,
  // so the failed attempt does not use up the approval.
  form.Set("csrf", "0000");
  auto forged = cli.Post("/wg/authorize", {{"Cookie", cookie}}, form.Encode(), "application/x-www-form-urlencoded");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);

  form.Set("csrf", csrf);
  auto approved = cli.Post("/wg/authorize", {{"Cookie", cookie}}, form.Encode(), "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->status, 200);
  std::regex linkRe("id=\"deep-link\" href=\"([^\"]+)\"");
  ASSERT_TRUE(std::regex_search(approved->body, m, linkRe));
  // The link stands in an HTML attribute, where "&" is written "&amp;". Left that way, the second
  // parameter would be read as "amp;state" and the state would be missing.
  std::string link = std::regex_replace(std::string(m[1]), std::regex("&amp;"), "&");
  auto [code, state] = codeAndState(link);
  EXPECT_EQ(state, "0123456789abcdef0123456789abcdef");
  // Redeeming the code shows that the approved form kept the challenge belonging to kVerifier.
  auto tokens = TokenRequest(formOf({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier}}));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->status, 200);
}

}  // namespace
}  // namespace orlank::devservice::testing
