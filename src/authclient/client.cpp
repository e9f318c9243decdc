#include "authclient/client.h"

#include <cstdlib>

#include "authclient/build_settings.h"
#include "platform/credential_store.h"

namespace orlank::authclient {

struct Client::Transport {};
struct Client::Request {};

namespace {
core::Error notYet() { return core::Error("authclient: not implemented yet"); }
}  // namespace

std::string DefaultBaseURL() { return build::kDefaultBaseURL; }

std::string BaseURLFromEnv() {
  const char* v = std::getenv("ORLANK_BASE_URL");
  return v != nullptr && *v != '\0' ? std::string(v) : DefaultBaseURL();
}

std::string ClientSecretFromEnv() {
  const char* v = std::getenv("ORLANK_CLIENT_SECRET");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(build::kClientSecret);
}

std::string Response::HeaderValue(std::string_view) const { return ""; }

Option WithBaseURL(std::string raw) {
  return [raw = std::move(raw)](Client& c) -> core::Status {
    auto u = core::ParseURL(raw);
    if (!u) return core::Fail(u.error());
    c.baseURL_ = *u;
    c.hasBaseURL_ = true;
    return core::Ok();
  };
}
Option WithCredentialStore(std::shared_ptr<platform::CredentialStore> store) {
  return [store = std::move(store)](Client& c) -> core::Status {
    c.store_ = store;
    return core::Ok();
  };
}
Option WithClientSecret(std::string secret) {
  return [secret = std::move(secret)](Client& c) -> core::Status {
    c.clientSecret_ = secret;
    return core::Ok();
  };
}
Option WithRequestTimeout(std::chrono::milliseconds limit) {
  return [limit](Client& c) -> core::Status {
    c.timeout_ = limit;
    return core::Ok();
  };
}

Client::Client() = default;
Client::~Client() = default;

core::Result<std::shared_ptr<Client>> Client::New(std::vector<Option>) { return core::Fail(notYet()); }
core::Result<std::shared_ptr<Client>> Client::NewFromEnv(std::vector<Option>) { return core::Fail(notYet()); }

HTTPResult Client::doJSON(const core::ContextPtr&, std::string_view, std::string_view, const core::Json*,
                          const Headers*, core::Json*) {
  return HTTPResult{std::nullopt, notYet()};
}
HTTPResult Client::doForm(const core::ContextPtr&, std::string_view, std::string_view, const core::Values*,
                          const Headers*, core::Json*) {
  return HTTPResult{std::nullopt, notYet()};
}
core::Status Client::refreshAccessToken(const core::ContextPtr&) { return core::Fail(notYet()); }
void Client::ClearTokens(const core::ContextPtr&) {}
std::string Client::AccessToken() const {
  std::lock_guard lk(tokenMu_);
  return accessToken_;
}
void Client::SetAccessToken(std::string token) {
  std::lock_guard lk(tokenMu_);
  accessToken_ = std::move(token);
}
bool Client::HasAccessToken() const {
  std::lock_guard lk(tokenMu_);
  return !accessToken_.empty();
}

RecordResult<std::vector<core::Json>> Client::ListAgents(const core::ContextPtr&) {
  RecordResult<std::vector<core::Json>> r;
  r.err = notYet();
  return r;
}
RecordResult<RegisterAgentResponse> Client::RegisterAgent(const core::ContextPtr&) {
  RecordResult<RegisterAgentResponse> r;
  r.err = notYet();
  return r;
}
RecordResult<AgentInstructionResponse> Client::GetAgentInstruction(const core::ContextPtr&, std::string_view) {
  RecordResult<AgentInstructionResponse> r;
  r.err = notYet();
  return r;
}
RecordResult<AgentInstructionResponse> Client::PatchAgent(const core::ContextPtr&, std::string_view,
                                                          const PatchAgentRequest&) {
  RecordResult<AgentInstructionResponse> r;
  r.err = notYet();
  return r;
}
RecordResult<PresignURLResponse> Client::GetPresignedURL(const core::ContextPtr&, std::string_view,
                                                         std::string_view) {
  RecordResult<PresignURLResponse> r;
  r.err = notYet();
  return r;
}
RecordResult<PresignURLResponse> Client::GetPresignedURLWithFilename(const core::ContextPtr&, std::string_view,
                                                                     std::string_view, std::string_view) {
  RecordResult<PresignURLResponse> r;
  r.err = notYet();
  return r;
}
core::Status Client::UnregisterAgent(const core::ContextPtr&, std::string_view) { return core::Fail(notYet()); }
core::Status Client::ExchangeAuthCode(const core::ContextPtr&, std::string_view, std::string_view) {
  return core::Fail(notYet());
}
HTTPResult Client::GetCurrentUser(const core::ContextPtr&, core::Json*) { return HTTPResult{std::nullopt, notYet()}; }
HTTPResult Client::Logout(const core::ContextPtr&) { return HTTPResult{std::nullopt, notYet()}; }
bool Client::CheckLoginStatus(const core::ContextPtr&) { return false; }

}  // namespace orlank::authclient
