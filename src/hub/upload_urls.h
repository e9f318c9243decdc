// UploadURLs: where this agent's files go. Presigned upload URLs for the
// registered agent, and the tenant's agent list.
//
// Owner: Service. It reads the client of the service's options and asks
// Registration for the agent (which outlives it). No state, no lock: every
// operation may be called from any thread (the work runner calls from its
// own tasks).
//
// Errors: "auth service not initialized"; the registration check's error;
// "agent not registered"; 401 or 404 from the service: the registration is
// invalidated ("presign") and ErrAgentInvalidated; the request's error;
// "presign response missing url"; "presign failed: status=<n>"; "agents
// list failed: <status text>". A presigned URL never reaches a log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serviceapi/client.h"
#include "hub/options.h"
#include "hub/registration.h"
#include "hub/window.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace orlank::hub {

class UploadURLs {
 public:
  UploadURLs(const ServiceOptions& opts, const Window* window, Registration* registration)
      : client_(opts.client), window_(window), registration_(registration) {}

  // A presigned URL of the upload type for this agent. Success emits
  // "agent:presign:success" with the type.
  core::Result<std::string> GetUploadURL(const core::ContextPtr& ctx, const std::string& uploadType);
  // The same, with the file name the object gets ("dms" uploads).
  core::Result<std::string> GetUploadURLWithFilename(const core::ContextPtr& ctx, const std::string& uploadType,
                                                     const std::string& fileName);
  // The tenant's agents; a 404 is an empty list.
  core::Result<std::vector<core::Json>> ListAgents(const core::ContextPtr& ctx);

 private:
  // The common part of the two presign requests; request performs it for the agent ID.
  using PresignRequest = std::function<serviceapi::Reply<serviceapi::PresignURLResponse>(const std::string&)>;
  core::Result<std::string> presigned(const core::ContextPtr& ctx, const std::string& uploadType,
                                      const PresignRequest& request);

  const std::shared_ptr<serviceapi::Client> client_;
  const Window* const window_;
  Registration* const registration_;
};

}  // namespace orlank::hub
