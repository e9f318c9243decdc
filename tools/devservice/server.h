// The local stand-in for the cloud service: sign-in pages and the token
// endpoint, the user record, the agents API, presigned object storage and the
// update site, with an admin API to inspect it and to inject faults.
//
//   auto srv = devservice::Server::Start(cfg);   // 127.0.0.1, ephemeral port
//   client.BaseURL = (*srv)->BaseURL();           // "http://127.0.0.1:PORT"
//   ...
//   (*srv)->Stop();                               // also done by the destructor
//
// Endpoints (all answers JSON unless noted):
//   GET  /                       the web application (HTML; route #/login?redirect_url=…)
//   POST /web/login              {"email","password","redirect_url"} -> session cookie
//   GET  /web/session            {"signed_in", "email"} of the browser's session
//   GET  /wg/authorize           PKCE authorize; approval page or 302 to the deep link
//   POST /wg/authorize           approval form
//   POST /wg/token               authorization_code / refresh_token (HTTP Basic client auth)
//   DELETE /wg/token             revokes the caller's tokens (bearer)
//   GET  /wg/users/0             the user record (bearer)
//   GET|POST /api/cme/agents, GET|PATCH|DELETE /api/cme/agents/{id},
//   GET  /api/cme/agents/{id}/url?type=…[&filename=…]
//   PUT  /storage/<bucket>/<key>?X-Amz-…   presigned upload, streamed to disk
//   GET  /file-migration/agent-updates.json
//   GET  /file-migration/windows/file-migration-agent-installer.exe,
//        /file-migration/linux/orlank-file-migration-agent_amd64.deb
//                                the built packages (Config::downloadsDir) or a text placeholder
//   GET  /admin/state, POST /admin/faults, PUT /admin/updates,
//   POST /admin/agents/{id}/unregister, POST /admin/skipped {"tenant_id", "paths"},
//   POST /admin/agents/{id}/forget (the agent's resource answers 404 from now on),
//   POST /admin/agents {"tenant_id"} (registers an agent of another PC),
//   POST /admin/tokens/revoke (every token dies; refreshes are refused)
//                                          (Authorization: Bearer <admin token>)
//
// Threads: Start and Stop from the owning thread; every other method from any
// thread. Requests are served on the server's own worker threads, which Stop
// joins. Nothing here logs a token, code, secret or password.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "devservice/config.h"
#include "devservice/faults.h"
#include "devservice/identity.h"

namespace orlank::devservice {

class Server {
 public:
  // Binds cfg.host:cfg.port (0: ephemeral) and starts serving. Fails when the
  // port cannot be bound or the data folder cannot be made.
  static core::Result<std::unique_ptr<Server>> Start(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string BaseURL() const;
  int Port() const;
  // Stops serving and joins the workers; a private temporary data folder is
  // removed. Safe to call twice.
  void Stop();

  const Config& config() const;
  std::string AdminToken() const;
  // Where uploaded objects live: <data>/storage/<bucket>/<key>.
  std::string StorageDir() const;
  std::string DataDir() const;

  // What GET /admin/state answers.
  core::Json State() const;
  void InjectFault(Fault f);
  // Files the agent leaves out on purpose (what POST /admin/skipped does):
  // paths relative to the tenant's source folder. Errors as
  // Workflow::DeclareSkipped.
  core::Status DeclareSkipped(const std::string& tenantID, const std::vector<std::string>& paths);
  void ClearFaults();
  // Ends the injected delays that are holding requests of the scope ("api",
  // "put", or "any" for both) now: they go on at once. Armed delays not yet
  // taken stay armed. Lets a test hold a request with a long delay and let
  // it go when it has seen what it waits for.
  void ReleaseDelays(std::string_view scope = "any");
  // Replaces the update manifest.
  void SetUpdates(core::Json updates);

  // Test helpers for the sign-in flow without a browser.
  // A code for the first configured user (or the given e-mail), bound to the challenge.
  core::Result<std::string> MintCode(const std::string& challenge, const std::string& email = "");
  // What the browser does with the agent's login URL: checks the authorize
  // request inside it as /wg/authorize would, signs in the first user (or
  // the given e-mail), approves, and returns the deep link
  // "orlank-file-migration-agent://auth-response?code=…&state=…".
  core::Result<std::string> CompleteSignIn(const std::string& loginURL, const std::string& email = "");
  // Access and refresh tokens for the first user (or the given e-mail).
  core::Result<TokenGrant> IssueTokens(const std::string& email = "");
  // Makes every access token expire now, so the next API call answers 401.
  void ExpireAccessTokens();
  // What POST /admin/tokens/revoke does: every token dies, refreshes are refused.
  void RevokeTokens();
  // What POST /admin/agents/{id}/forget does (404 when unknown).
  core::Status ForgetAgent(const std::string& agentID);
  // A presigned PUT URL for an agent (as GET …/url would answer).
  core::Result<std::string> PresignURL(const std::string& tenantID, const std::string& agentID,
                                       const std::string& type, const std::string& fileName = "");

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlank::devservice
