// The manifest upload: the agent's answer to the "manifest" instruction.
//
// RunManifestWithPrepared takes the manifest prepared in advance (or scans the
// source now), writes it to a temporary file (manifestio), asks for a
// presigned URL of type "manifest", PUTs the file (upload::PutFile) and tells
// the service with PATCH "uploaded" (the object key) and PATCH "completed",
// whose answer is the next instruction. Four progress steps are shown:
//   1/4 "prepare"  "Preparing manifest"
//   2/4 "presign"  "Requesting upload URL"
//   3/4 "upload"   "Uploading manifest"
//   4/4 "finalize" "Notifying server of completion"
//
// Upload attempts follow kManifestPolicy (upload_step.h): at most
// ManifestOptions::maxAttempts; 400 or 403 renews the URL; another status
// below 500 gives up; 500 and above waits 1, 2, 4 units; a failure without a
// status gives up at once. Every wait ends at once when ctx is cancelled. The key reported to the service is read from the URL the
// manifest was actually stored at (after a renewal, the new one).
//
// Failures are reported three ways: an error line, "agent:error" with the
// step's prefix ("manifest error: ", "presign error: ", "manifest encode
// error: ", "upload error: "), and PATCH "error" with the bare text (only with
// a client and an agent ID), whose answer is the next instruction (none when
// that PATCH fails). Without a client or
// agent ID nothing is sent to the service at all, but the manifest is still
// uploaded. The presigned URL's query never reaches a line, event or text.
//
// Client folders the manifest leaves out (names that are not UTF-8) are
// logged and put in the skipped register as soon as the manifest is in hand.
//
// The temporary file exists only during the call: it is removed on every way
// out. Runs on the caller's task (the orchestrator's run task), blocking.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/backoff.h"
#include "agent/events.h"
#include "agent/instruction_client.h"
#include "agent/pipeline.h"
#include "agent/upload_step.h"
#include "uploadurls/presign_provider.h"
#include "core/context.h"
#include "core/error.h"
#include "extractors/local/manifest.h"
#include "progress/payload.h"
#include "schema/types.h"
#include "upload/upload.h"

namespace orlank::agent {

inline constexpr char kManifestFileName[] = "manifest.json";
inline constexpr char kManifestContentType[] = "application/json";
inline constexpr int kManifestUploadAttempts = 3;
inline constexpr core::Duration kManifestRetryUnit = std::chrono::seconds(1);

inline const core::Sentinel kErrSourcePathNotSet{"source path not set"};
inline const core::Sentinel kErrTenantIDNotSet{"tenant ID not set"};

using GenerateManifestFunc = std::function<core::Result<schema::Manifest>(
    const std::string& sourcePath, const std::string& tenantID, int depth, const extractors::local::ScanCallbacks* cb)>;

struct ManifestOptions {
  int maxAttempts = kManifestUploadAttempts;
  core::Duration retryUnit = kManifestRetryUnit;
  SleepFunc sleep;  // empty: RealSleep()
  GenerateManifestFunc generate = extractors::local::GenerateManifestWithCallbacks;
  std::string tempDir;  // "": the system temporary folder
  upload::Options put;
};

struct ManifestRunResult {
  schema::ManifestPtr manifest;      // null when none was prepared or built
  std::optional<Instruction> next;   // the answer to PATCH "completed" (after a failure: to PATCH "error")
  std::optional<core::Error> err;
};

// The manifest file's upload: the upload step (upload_step.h) with
// kManifestPolicy, attempts and unit from opts, each attempt an
// upload::PutFile with kManifestContentType, renewals through renew. Returns
// the URL the file was stored at. Also serves the document-cabinet manifest.
core::Result<std::string> UploadManifestFile(const core::ContextPtr& ctx, std::string url, const std::string& path,
                                             const Renewal& renew, const ManifestOptions& opts);

// Step n of the four a manifest run reports (stage and message only), to
// events. Also serves the document-cabinet manifest.
void EmitManifestStep(const core::ContextPtr& ctx, const EventSink& events, int n, const progress::Stage& stage,
                      const char* message);

// Removes the temporary manifest file on every way out of a run.
struct TempManifestRemover {
  std::string path;
  ~TempManifestRemover();
};

// Tells the user of the client folders the manifest had to leave out
// (schema::Manifest::LeftOut): a warning line each, and an entry in the
// skipped register (extract ID = the folder's name, path ".", its reason) so
// the window lists them at the end. Register failures are ignored, as for
// every skipped file.
void RecordLeftOutFolders(const schema::Manifest& m, const std::string& tenantID);

// client and provider may be null (a null provider fails the presign step
// with "presign provider not initialized"). Every event goes to events.
ManifestRunResult RunManifestWithPrepared(const core::ContextPtr& ctx, const EventSink& events,
                                          InstructionClient* client,
                                          const std::string& agentID, uploadurls::UploadURLProvider* provider,
                                          const std::string& sourcePath, const std::string& tenantID,
                                          int64_t intermediaryDepth, schema::ManifestPtr prepared,
                                          const ManifestOptions& opts = {});

// The source of a manifest prepared before the instruction arrived (the
// account service's prepared-manifest cache).
class ManifestProvider {
 public:
  virtual ~ManifestProvider() = default;
  // The prepared manifest for (sourcePath, tenantID), or nullopt.
  virtual std::optional<schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                                 const std::string& tenantID) const = 0;
  // m (as GetPreparedManifest gave it) is uploaded; the provider need not
  // keep it in memory any longer.
  virtual void ManifestUploaded(const schema::ManifestPtr& m) { (void)m; }
};

// The manifest pipeline of a client folder: the prepared manifest when the
// provider has one, else a scan; then RunManifestWithPrepared. A source path
// or tenant ID that is empty is refused before anything else: ERROR and
// "agent:error" "manifest: missing sourcePath or tenantID", no instruction.
// The run's error is dropped (already reported): after a failure the chain
// goes on with the service's answer to PATCH "error", or ends when there is
// none. Run's ctx is the run's context.
class FolderManifestRunner : public ManifestRunner {
 public:
  // client, provider and prepared may be null.
  FolderManifestRunner(std::shared_ptr<InstructionClient> client,
                       std::shared_ptr<uploadurls::UploadURLProvider> provider,
                       std::shared_ptr<ManifestProvider> prepared, ManifestOptions opts = {}, EventSink events = {});

  NextInstruction Run(const core::ContextPtr& ctx, const std::string& agentID, const std::string& tenantID,
                      const std::string& sourcePath, int64_t intermediaryDepth) override;

 private:
  std::shared_ptr<InstructionClient> client_;
  std::shared_ptr<uploadurls::UploadURLProvider> provider_;
  std::shared_ptr<ManifestProvider> prepared_;
  ManifestOptions opts_;
  EventSink events_;
};

}  // namespace orlank::agent
