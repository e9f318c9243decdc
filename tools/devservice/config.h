// Configuration of the stand-in service.
//
// A Config is plain data: the executable reads it from a JSON file
// (LoadConfigFile), tests fill it in code. Every duration the agent's tests
// may need to shrink (token lifetime, processing time, URL lifetime) lives
// here. Defaults describe the demo: one user, one tenant with workload.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orlank::devservice {

// The OAuth client the agent authenticates as.
inline constexpr std::string_view kClientID = "orlank_migration_agent";
// The demo deployment's client secret: a setting of this stand-in, not a
// credential of any real service. scripts/run-demo.sh hands the same value to
// the agent through ORLANK_CLIENT_SECRET, which overrides this default here too.
inline constexpr std::string_view kDemoClientSecret = "OrlankDemo7Client2Secret9Local";
inline constexpr std::string_view kRedirectURI = "orlank-file-migration-agent://auth-response";

inline constexpr auto kDefaultAccessTokenLifetime = std::chrono::minutes(15);
inline constexpr auto kDefaultRefreshTokenLifetime = std::chrono::hours(24 * 30);
inline constexpr auto kDefaultCodeLifetime = std::chrono::minutes(5);
inline constexpr auto kDefaultUploadURLLifetime = std::chrono::minutes(15);
inline constexpr auto kDefaultProcessingTime = std::chrono::seconds(5);
// An agent not heard from for this long loses the manifest step or extract it
// was given, as soon as another agent of the tenant asks for work (a PC that
// re-registered after losing its registration must not wait for its old self).
inline constexpr auto kDefaultAgentStaleAfter = std::chrono::seconds(60);

// The installers the update site offers, below /file-migration/ (and below
// Config::downloadsDir): the Windows installer and the Debian package.
inline constexpr std::string_view kUpdateDownloads[] = {
    "windows/file-migration-agent-installer.exe",
    "linux/orlank-file-migration-agent_amd64.deb",
};

struct User {
  std::string email;
  std::string password;  // demo setting; compared, never logged or shown
  std::string name;
  std::string entityID;
  std::string tenantID;
};

struct Tenant {
  std::string id;
  std::string name;
  // false: registration answers 409 (no migration workload yet).
  bool workload = true;
  // "filefolders" or "filecabinetcs".
  std::string source = "filefolders";
  // For "filecabinetcs": the cabinet folder on the agent's PC.
  std::string componentLocation;
  int intermediaryDepth = 0;
  // The folder source the agent was pointed at, when the stand-in knows it:
  // every client of an uploaded manifest must then be a folder below it.
  // Empty: a manifest's clients need only be well-formed. When set, each
  // client folder (or, for "filecabinetcs", each drawer below this folder) is
  // listed when the manifest is accepted and every extract is accounted for
  // file by file (accounting.h).
  std::string sourcePath;
  // Files the agent is expected to leave out (over the size limit, for
  // instance), relative to sourcePath with "/" separators. The agent's
  // status updates carry no skip list, so the service learns them here or
  // through POST /admin/skipped.
  std::vector<std::string> expectedSkips;
};

struct Config {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  std::string clientID = std::string(kClientID);
  std::string clientSecret = std::string(kDemoClientSecret);
  std::vector<User> users;
  std::vector<Tenant> tenants;

  std::chrono::milliseconds accessTokenLifetime = kDefaultAccessTokenLifetime;
  std::chrono::milliseconds refreshTokenLifetime = kDefaultRefreshTokenLifetime;
  std::chrono::milliseconds codeLifetime = kDefaultCodeLifetime;
  std::chrono::milliseconds uploadURLLifetime = kDefaultUploadURLLifetime;
  // How long the service "processes" an accepted manifest before the first extract.
  std::chrono::milliseconds processingTime = kDefaultProcessingTime;
  std::chrono::milliseconds agentStaleAfter = kDefaultAgentStaleAfter;

  // Skip the approval page of /wg/authorize (a signed-in browser session is
  // still required unless autoSignIn is also set).
  bool autoApprove = false;
  // Treat every /wg/authorize request as coming from the first user's browser
  // session (tests that drive the flow with a plain HTTP client).
  bool autoSignIn = false;
  // Answer PATCH "uploaded" with 204 instead of the current instruction.
  bool uploadedAnswersNoContent = false;
  // One log line per request (method, path without query, status).
  bool accessLog = false;

  // Token for /admin/*; empty: a random one is made at start (Server::AdminToken).
  std::string adminToken;
  // Uploaded objects live under <dataDir>/storage; empty: a private temporary
  // folder that Stop removes.
  std::string dataDir;
  std::string bucket = "orlank-migration";
  // HMAC key of presigned URLs; empty: random per start.
  std::string signingKey;
  // The update manifest served at /file-migration/agent-updates.json.
  core::Json updates = core::Json::array();
  // The update site's downloads (kUpdateDownloads, relative to this folder:
  // what `make package` writes to build/<preset>/package). A download not
  // found there is answered with a short text placeholder; empty: always.
  std::string downloadsDir;

  // The demo setup: user demo@orlank.example in tenant "tenant-demo" (workload,
  // folder source) and tenant "tenant-empty" (no workload) with its own user.
  static Config Demo();
};

// Points the first tenant with workload at a source on this PC: kind
// "filefolders" (a folder of client folders) or "filecabinetcs" (a document
// cabinet, whose folder is then also the component location the registration
// answer carries). Sets the tenant's sourcePath, so extracts are accounted
// for, and adds expectedSkips. Errors: "source kind <kind> is not
// filefolders or filecabinetcs"; "no tenant with workload"; "<path> is not a
// folder"; "expected skip <p> is not a clean relative path".
core::Status UseLocalSource(Config& c, const std::string& kind, const std::string& path,
                            const std::vector<std::string>& expectedSkips);

// A relative "/"-separated path without empty, "." or ".." elements.
bool CleanRelativePath(const std::string& p);

// Reads a JSON configuration; keys that are absent keep the Demo() values.
// Keys: host, port, client_secret, users[{email,password,name,entity_id,tenant_id}],
// tenants[{id,name,workload,source,component_location,intermediary_depth,source_path,
//   expected_skips}],
// access_token_ttl_ms, refresh_token_ttl_ms, code_ttl_ms, upload_url_ttl_ms,
// processing_time_ms, agent_stale_after_ms, auto_approve, auto_sign_in, uploaded_answers_no_content, access_log,
// admin_token, data_dir, bucket, updates, downloads_dir.
core::Result<Config> ParseConfig(const core::Json& j);
core::Result<Config> LoadConfigFile(const std::string& path);

}  // namespace orlank::devservice
