// The extract of one drawer of a document cabinet: the agent's answer to an
// "extract" instruction when the source is a FileCabinet CS cabinet.
//
// The instruction's extract ID names a drawer, a folder directly below the
// cabinet folder. Run checks the ID (it comes from the service), waits for the
// drawer folder (label "dms extract"), lists its document files
// (extractors::cabinet::EnumerateDrawerFiles; files it leaves out go to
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
// Errors and their reports. Each failure is logged, and shown as
// "agent:error" with the text below; one handed to the service is also sent as
// PATCH "error", and the PATCH's answer is the instruction returned (no error):
//   no extract record / empty ID   "dms extract: missing drawer ID"; returned, nothing sent
//   drawer ID refused (CheckServiceID, or the drawer resolves outside the
//     cabinet through a link: "drawer leads outside the cabinet folder: <id>",
//     or is a link: "drawer is a symbolic link: <id>")
//                                  "dms extract: <text>"; handed to the service
//   drawer not accessible          "dms extract: <text>"; handed to the service
//   listing failed                 "dms enumerate error: <text>"; handed to the service
//   no provider                    "dms presign provider not initialized"; returned, nothing sent
//   presign failed / empty URL     "dms presign error: <text>"; handed to the service
//   upload failed                  "dms upload error: <text>"; handed to the service, later files not
//                                  attempted
//   run cancelled between files    the context's error, returned
//   PATCH "completed" failed       logged only; its error returned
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
#include "agent/extract_base.h"
#include "agent/instruction_client.h"
#include "agent/pipeline.h"
#include "uploadurls/presign_provider.h"
#include "core/context.h"
#include "core/error.h"

namespace orlank::agent {

inline constexpr char kCabinetContentType[] = "application/octet-stream";

inline const core::Sentinel kErrMissingDrawerID{"dms extract: missing drawer ID"};
inline const core::Sentinel kErrCabinetPresignProviderNotInitialized{"dms presign provider not initialized"};

class CabinetExtractPipeline : public ExtractPipelineBase {
 public:
  // client and provider may be null. Every event, upload progress included,
  // goes to events.
  CabinetExtractPipeline(std::shared_ptr<InstructionClient> client,
                         std::shared_ptr<uploadurls::UploadURLProvider> provider, std::string tenantID,
                         ExtractOptions opts = {}, EventSink events = {});

  // sourcePath is the cabinet folder.
  NextInstruction Run(const core::ContextPtr& ctx, const std::string& agentID, const std::string& sourcePath,
                      const Instruction& instruction) override;

 private:
  // The drawer ID checked, the drawer waited for and checked for links;
  // nothing when it may be read, else the refusal handed to the service.
  std::optional<NextInstruction> checkDrawer(const core::ContextPtr& ctx, const std::string& agentID,
                                             const std::string& sourcePath, const std::string& drawerID);
  // File i of count: presign, upload by kCabinetFilePolicy, PATCH "uploaded".
  // Nothing when it is stored; else how the run ends.
  std::optional<NextInstruction> uploadFile(const core::ContextPtr& ctx, const std::string& agentID,
                                            const std::string& drawerID, int i, int count, const std::string& path);
};

}  // namespace orlank::agent
