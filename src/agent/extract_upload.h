// The extract flow's tunables and the check of the extract ID the service
// hands out (the flow itself is Orchestrator::runExtractFlow).
//
// The extract ID names a client folder below the source folder. It comes
// from the service, so it is checked before anything is read (service_id.h):
// it must be a relative path written the one way the manifest writes it,
// that names the same folder on Windows, and the folder it names must not be
// reached through a symbolic link (nor lead outside the source folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/backoff.h"
#include "agent/file_stream.h"
#include "agent/presigned_put.h"
#include "agent/upload_step.h"
#include "core/error.h"

namespace orlank::agent {

inline constexpr int kPartUploadAttempts = 5;
inline constexpr char kPartContentType[] = "application/zip";

struct ExtractOptions {
  int64_t partBudget = kPartByteBudget;
  int maxAttempts = kPartUploadAttempts;
  // The wait after failed attempt n is retryUnit × 2^n (2, 4, 8, 16 s).
  core::Duration retryUnit = std::chrono::seconds(1);
  // Every wait of the flow (upload retries, folder access); empty: RealSleep,
  // which ends at once when the run is cancelled.
  SleepFunc sleep;
  std::string tempDir;  // where part files go; "" for the system's
  PutOptions put;
  // Opens the client folder's part stream; empty: streamingChunkBuilder::Open.
  std::function<core::Result<std::unique_ptr<streamingChunkBuilder>>(const std::string& sourcePath,
                                                                     const std::string& extractID)>
      openBuilder;
};

// Lexical check (checkServiceID with "extract id"; the refusals are listed in
// service_id.h).
core::Status checkExtractID(const std::string& id);
// The folder, resolved, must stay inside the resolved source folder: "extract
// folder leads outside the source folder: <id>"; and it must not be reached
// through a symbolic link: "extract folder is reached through a symbolic
// link: <id>". A folder that does not exist passes (the wait for it reports
// that).
core::Status checkExtractFolderInside(const std::string& sourcePath, const std::string& id);

}  // namespace orlank::agent
