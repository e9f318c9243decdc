// What the account service's units share: their error sentinels, their time
// limits and the one options record the process entry and tests fill in.
//
// Owner: the process entry (or a test) fills ServiceOptions once; Service
// hands each unit a read-only reference for the service's lifetime, and each
// unit reads only the fields its header names. Nothing here has a thread of
// its own or takes a lock.
//
// Errors: the sentinels' texts are what the page sees. ErrAgentInvalidated
// and ErrNoWorkload are recognised by the page anywhere in an error's text
// and by C++ callers with Is(); ErrServiceUnreachable at the start of one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "agent/orchestrator.h"
#include "serviceapi/client.h"
#include "hub/poller.h"
#include "config/config.h"
#include "core/error.h"
#include "core/timeutil.h"
#include "shellutil/emit.h"

namespace orlank::hub {

// The registration was lost and not yet renewed; the caller must register again.
inline const core::Sentinel ErrAgentInvalidated{"AGENT_INVALIDATED"};
// The service answered 401 and the sign-in could not be renewed (the refresh
// token was refused, none is stored, or the refresh got no answer). The
// registration stands; the user may have to sign in again.
inline const core::Sentinel ErrSignInLost{"sign-in could not be renewed"};
// The service answered the registration with 409: no migration workload yet.
inline const core::Sentinel ErrNoWorkload{"NO_WORKLOAD"};
inline const core::Sentinel kErrServiceNotInitialized{"auth service not initialized"};
inline const core::Sentinel kErrNoCachedUser{"no cached user"};
// The sign-in check could not reach the service (or its answer proved
// nothing): the session is neither confirmed nor lost. The page recognises
// this text at the start of the error and keeps the user signed in.
inline const core::Sentinel ErrServiceUnreachable{"SERVICE_UNREACHABLE"};
inline const core::Sentinel kErrInvalidState{"invalid state"};

inline constexpr const char* kAuthorizePath = "/wg/authorize";
inline constexpr const char* kCodeChallengeMethod = "s256";
// Random bytes of the sign-in state and of the code verifier.
inline constexpr size_t kStateBytes = 16;
inline constexpr size_t kVerifierBytes = 32;

// Time limits of sign-out and of the unregistration that follows "auth:logout".
inline constexpr core::Duration kLogoutLogUploadTimeout = std::chrono::seconds(20);
inline constexpr core::Duration kLogoutUnregisterTimeout = std::chrono::seconds(10);
// How long a fetched instruction serves later callers without a request.
inline constexpr core::Duration kInstructionCacheTTL = std::chrono::seconds(1);
// The log upload when a run ends, and the periodic one while it lasts.
inline constexpr core::Duration kFinalLogUploadTimeout = std::chrono::seconds(30);
// Once the application is closing, a run's final log upload gets this long:
// the user who closed the window waits for it.
inline constexpr core::Duration kQuitLogUploadTimeout = std::chrono::seconds(2);
inline constexpr core::Duration kLogUploadInterval = std::chrono::minutes(3);
// The limit of one log upload's two requests (presign and PUT) together, and
// of each upload the periodic task makes.
inline constexpr core::Duration kLogUploadRequestTimeout = std::chrono::seconds(30);

struct ServiceOptions {
  // The service HTTP client; null makes one with serviceapi::Client::NewFromEnv.
  std::shared_ptr<serviceapi::Client> client;
  // The settings record shared with the App; null: a store of the service's own.
  std::shared_ptr<config::Store> store;
  // Loads the settings into the store at creation.
  std::function<core::Result<config::AppConfig>()> loadConfig = config::LoadConfig;
  // The window shell's emission; every event goes through SafeEmit.
  shellutil::Emitter emit = shellutil::ShellEmitter();
  core::Duration pollInterval = kInstructionPollInterval;
  core::Duration logoutLogUploadTimeout = kLogoutLogUploadTimeout;
  core::Duration logoutUnregisterTimeout = kLogoutUnregisterTimeout;
  core::Duration instructionCacheTTL = kInstructionCacheTTL;
  core::Duration finalLogUploadTimeout = kFinalLogUploadTimeout;
  core::Duration quitLogUploadTimeout = kQuitLogUploadTimeout;
  core::Duration logUploadInterval = kLogUploadInterval;
  core::Duration logUploadRequestTimeout = kLogUploadRequestTimeout;
  // Waits and back-offs of the work runner (tests shrink them).
  agent::Orchestrator::Options orchestrator;
  // The computer's host name; null reads it from the system.
  std::function<core::Result<std::string>()> hostname;
  // Fills the span with cryptographic random bytes; null uses the system's source.
  std::function<core::Status(std::span<unsigned char>)> randomBytes;
};

}  // namespace orlank::hub
