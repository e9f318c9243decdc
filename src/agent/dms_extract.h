// The extract of one drawer of a document cabinet: the agent's answer to an
// "extract" instruction when the source is a FileCabinet CS cabinet.
//
// The instruction's extract ID names a drawer, a folder directly below the
// cabinet folder. Run checks the ID (it comes from the service), waits for the
// drawer folder (label "dms extract"), lists its document files
// (extractors::filecabinetcs::EnumerateDrawerFiles; files it leaves out go to
// the skipped register in one write when the listing ends) and uploads them
// one by one, each to its own
// presigned URL of type "dms" under its last path element, as
// "application/octet-stream", without packing. Each uploaded file is told to
// the service with PATCH "uploaded" and its object key; the drawer's end with
// PATCH "completed", whose answer is the next instruction.
//
// Progress (extract ID = drawer ID in every payload; N files, file i):
//   "presign"  i of N, part i/N, "Requesting upload URL (i of N)"
//   "upload"   i of N, part i/N, "Uploading <name> (i of N)", then byte counts
//   "finalize" N of N, part N/N, "Notifying server upload is complete"
//   "finalize" 1 of 1, part 1/1, "No files to upload for drawer <id>" (N = 0)
// Events: "agent:extract:start", "agent:extract:skipped" (when files were left
// out: after the closing PATCH, or before the "No files" step when N = 0),
// "agent:extract:completed" {"id", "files": N} (only after a closing PATCH the
// service answered; not for N = 0), "agent:stats" (PATCH answers with
// statistics), "agent:error".
//
// One file: the upload step (upload_step.h) with kCabinetFilePolicy, at most
// opts.maxAttempts (5) PUTs; waits of min(16, 2^n) units after attempt n (2,
// 4, 8, 16 s). Every wait ends at once when ctx is cancelled.
//
// Errors and their reports:
//   no extract record / empty ID   ERROR + "agent:error" "dms extract: missing drawer ID"; returned
//   drawer ID refused (checkServiceID, or the drawer resolves outside the
//     cabinet through a link: "drawer leads outside the cabinet folder: <id>",
//     or is a link: "drawer is a symbolic link: <id>")
//                                  ERROR "dms drawer id refused", "agent:error" "dms extract: <text>",
//                                  PATCH "error"; the PATCH's instruction is returned, no error
//   drawer not accessible          ERROR "dms drawer not accessible", "agent:error" "dms extract: <text>",
//                                  PATCH "error"; the PATCH's instruction, no error
//   listing failed                 ERROR "dms enumerate files failed", "agent:error" "dms enumerate
//                                  error: <text>", PATCH "error"; the PATCH's instruction, no error
//   no provider                    ERROR + "agent:error" "dms presign provider not initialized"; returned
//   presign failed / empty URL     ERROR "dms presign error", "agent:error" "dms presign error: <text>",
//                                  PATCH "error"; the PATCH's instruction, no error
//   upload failed                  ERROR "dms upload failed after all retries", "agent:error" "dms upload
//                                  error: <text>", PATCH "error"; the PATCH's instruction, no error; later
//                                  files not attempted
//   run cancelled between files    the context's error, returned
//   PATCH "completed" failed       ERROR "failed to patch agent as completed"; its error returned
// When the PATCH "error" of a failure handed to the service fails as well,
// the run goes on without an instruction and without an error; a run
// cancelled meanwhile ends with the context's error (HandOverFailure).
// Without a client nothing is sent and no instruction comes back. The
// presigned URL's query never reaches a line, an event or an error text.
//
// Ownership and threads: the pipeline table (pipeline_table.h) makes one per run; the coordinator
// calls Run on the run task, one call at a time. The skip callback runs on
// that task too (during the listing); upload progress comes from the HTTP
// client's side of the PUT.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/events.h"
#include "agent/extract_upload.h"
#include "agent/instruction_client.h"
#include "agent/pipeline.h"
#include "cmecommon/presign_provider.h"
#include "core/context.h"
#include "core/error.h"

namespace orlank::agent {

inline constexpr char kDMSContentType[] = "application/octet-stream";

inline const core::Sentinel kErrMissingDrawerID{"dms extract: missing drawer ID"};
inline const core::Sentinel kErrDMSPresignProviderNotInitialized{"dms presign provider not initialized"};

class dmsExtractPipeline : public ExtractPipeline {
 public:
  // client and provider may be null. Of opts, maxAttempts, retryUnit, sleep
  // (upload retries and the wait for the drawer) and put are used. Every
  // event, upload progress included, goes to events.
  dmsExtractPipeline(std::shared_ptr<InstructionClient> client, std::shared_ptr<cmecommon::UploadURLProvider> provider,
                     std::string tenantID, ExtractOptions opts = {}, EventSink events = {});

  // sourcePath is the cabinet folder.
  NextInstruction Run(const core::ContextPtr& ctx, const std::string& agentID, const std::string& sourcePath,
                      const Instruction& instruction) override;

 private:
  // patchAgentWith on ctx with this pipeline's client and sink.
  core::Result<std::optional<Instruction>> patchAgent(const core::ContextPtr& ctx, const std::string& agentID,
                                                      const std::string& status, const std::string& message,
                                                      const std::string& uploadKey);

  std::shared_ptr<InstructionClient> client_;
  std::shared_ptr<cmecommon::UploadURLProvider> provider_;
  std::string tenantID_;
  ExtractOptions opts_;
  EventSink events_;
};

}  // namespace orlank::agent
