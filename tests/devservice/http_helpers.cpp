/*
 * Runs the server each test talks to and wraps the HTTP calls the tests share. StartWith must
 * succeed first, because the clients, the Basic header and the tokens are all built from the live
 * srv_. AccessToken asks the server object directly, while RegisterAgent goes through HTTP; both
 * record a non-fatal failure and return an empty string.
 */
#include "http_helpers.h"

#include "devservice/crypto.h"

namespace orlank::devservice::testing {

Config TestConfig() {
  Config c = Config::Demo();
  c.processingTime = std::chrono::milliseconds(0);
  // Five minutes is what the sign-in test expects back as expires_in 300.
  c.accessTokenLifetime = std::chrono::minutes(5);
  return c;
}

void ServiceTest::StartWith(Config cfg) {
  if (srv_) srv_->Stop();
  auto s = Server::Start(std::move(cfg));
  // The assertion leaves this function only, so on failure srv_ stays null or keeps the server
  // stopped above.
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  srv_ = std::move(*s);
}

httplib::Client ServiceTest::Client() const {
  httplib::Client c("127.0.0.1", srv_->Port());
  c.set_read_timeout(30, 0);
  // Paths and queries are sent exactly as the tests write them, like the agent does.
  c.set_url_encode(false);
  return c;
}

std::string ServiceTest::BasicAuth(const std::string& secret) const {
  // An empty secret selects the configured one.
  return "Basic " + Base64Encode(srv_->config().clientID + ":" + (secret.empty() ? srv_->config().clientSecret : secret));
}

httplib::Headers ServiceTest::Bearer(const std::string& token) const {
  return {{"Authorization", "Bearer " + token}};
}

httplib::Result ServiceTest::TokenRequest(const std::string& form, const std::string& secret) const {
  return Client().Post("/wg/token", {{"Authorization", BasicAuth(secret)}}, form,
                       "application/x-www-form-urlencoded");
}

std::string ServiceTest::AccessToken() {
  auto g = srv_->IssueTokens();
  EXPECT_TRUE(g.has_value());
  return g ? g->accessToken : "";
}

std::string ServiceTest::RegisterAgent(const std::string& token) {
  auto r = Client().Post("/api/cme/agents", Bearer(token), R"({"action":"register"})", "application/json");
  EXPECT_TRUE(r);
  if (!r) return "";
  EXPECT_EQ(r->status, 200) << r->body;
  return ParseBody(r).value("agent_id", "");
}

core::Json ServiceTest::ParseBody(const httplib::Result& r) const {
  if (!r) return core::Json();
  auto j = core::ParseJSON(r->body);
  return j ? *j : core::Json();
}

}  // namespace orlank::devservice::testing
