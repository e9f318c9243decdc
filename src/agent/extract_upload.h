// The extract of one client folder: the agent's answer to an "extract"
// instruction when the source is a folder of client folders
// (FolderExtractPipeline), its tunables, and the check of the extract ID the
// service hands out.
//
// Run waits for the client folder, packs it into parts of about
// opts.partBudget bytes (the next one built while the previous one uploads),
// uploads each with retries (the upload step, kZipPartPolicy), PATCHes
// "uploaded" per part and "completed" at the end, records skipped files (in
// the register once per part, when the part is built). A folder that yields
// no file although the instruction counted some is said so: WARN "extract
// folder holds no files" and a register entry with the path ".". Every
// failure the service is told of (ID refused, folder not accessible, listing,
// packing, presign or upload failed) returns its answer, or nothing when that
// PATCH fails; a vanished source and a cancelled run end with their error.
// "agent:extract:completed" follows only a PATCH "completed" the service
// answered. Progress counts 3N+1 steps for N parts (ExtractStep, chunk.h).
//
// Ownership and threads: the pipeline table (pipeline_table.h) makes one per
// run; the coordinator calls Run on the run task, one call at a time. The
// part after the one uploading is built on a task of its own (chunk.h);
// upload progress comes from the HTTP client's side of the PUT.
//
// The extract ID names a client folder below the source folder. It comes
// from the service, so it is checked before anything is read (service_id.h):
// it must be a relative path written the one way the manifest writes it,
// that names the same folder on Windows, and the folder it names must not be
// reached through a symbolic link (nor lead outside the source folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/backoff.h"
#include "agent/chunk.h"
#include "agent/events.h"
#include "agent/extract_base.h"
#include "agent/file_stream.h"
#include "agent/pipeline.h"
#include "agent/presigned_put.h"
#include "agent/upload_step.h"
#include "uploadurls/presign_provider.h"
#include "core/error.h"
#include "logging/logger.h"

namespace orlank::agent {

inline constexpr char kPartContentType[] = "application/zip";

// Lexical check (CheckServiceID with "extract id"; the refusals are listed in
// service_id.h).
core::Status CheckExtractID(const std::string& id);
// The folder, resolved, must stay inside the resolved source folder: "extract
// folder leads outside the source folder: <id>"; and it must not be reached
// through a symbolic link: "extract folder is reached through a symbolic
// link: <id>". A folder that does not exist passes (the wait for it reports
// that).
core::Status CheckExtractFolderInside(const std::string& sourcePath, const std::string& id);

// The skipped files of one folder, in the register and announced.
class FolderSkips;

class FolderExtractPipeline : public ExtractPipelineBase {
 public:
  // client and provider may be null (no client: nothing is sent and the run
  // ends without an instruction; no provider: "presign provider not
  // initialized"). Every event, progress included, goes to events;
  // onActivity (may be empty) is called right before Run returns after its
  // PATCH "completed".
  FolderExtractPipeline(std::shared_ptr<InstructionClient> client,
                        std::shared_ptr<uploadurls::UploadURLProvider> provider, std::string tenantID,
                        ExtractOptions opts = {}, EventSink events = {}, std::function<void()> onActivity = {});

  // sourcePath is the folder of client folders; the instruction's extract ID
  // names one of them.
  NextInstruction Run(const core::ContextPtr& ctx, const std::string& agentID, const std::string& sourcePath,
                      const Instruction& instruction) override;

 private:
  // The instruction's folder checked (its ID, access, that it stays inside
  // the source folder) and counted; or how the run ends: a failure handed
  // to the service, or a vanished source announced.
  std::expected<FolderStats, NextInstruction> checkFolder(const core::ContextPtr& ctx, const std::string& agentID,
                                                          const std::string& sourcePath,
                                                          const std::string& extractID);
  // Packs the parts one ahead of the upload and uploads each; then PATCH
  // "completed" and the skips announced.
  NextInstruction packAndUpload(const core::ContextPtr& ctx, const std::string& agentID,
                                const std::string& extractID, int64_t files, StreamingChunkBuilder& builder,
                                int parts, FolderSkips& skips);
  // A part that could not be packed: a stopped run ends with its error, a
  // vanished source is announced, anything else handed to the service as a
  // zip error.
  NextInstruction packFailure(const core::ContextPtr& ctx, const std::string& agentID,
                              const std::string& extractID, const ChunkFutureResult& r, int part);
  // Uploads one part file (deleted whatever the outcome). partTotal is the
  // current estimate, raised to part when lower. Nothing when the part is
  // stored; else what the flow ends with (a failure handed to the service).
  std::optional<NextInstruction> uploadPart(const core::ContextPtr& ctx, const std::string& agentID,
                                            const std::string& extractID, int part, int partTotal,
                                            const std::string& zipPath);
  // PATCH "completed"; "agent:extract:completed" once the service took it.
  NextInstruction patchCompleted(const core::ContextPtr& ctx, const std::string& agentID,
                                 const std::string& extractID, int64_t files);
  // A folder with nothing to upload: the skipped files (when any), the "No
  // files" step, PATCH "completed".
  NextInstruction finishEmpty(const core::ContextPtr& ctx, const std::string& agentID,
                              const std::string& extractID, int64_t files, FolderSkips& skips);

  std::function<void()> onActivity_;
};

}  // namespace orlank::agent
