// The manifest upload of a document cabinet: the agent's answer to the
// "manifest" instruction when the source is a FileCabinet CS cabinet.
//
// CabinetManifestRunner::Run lists the cabinet's drawers and their document files
// (extractors::cabinet), writes the component manifest to a temporary
// file, asks for a presigned URL of type "manifest" for "manifest.json", PUTs
// the file ("application/json") and tells the service with PATCH "uploaded"
// (the object key) and PATCH "completed", whose answer is the next
// instruction. Four progress steps are shown:
//   1/4 "prepare"  "Scanning drawers"
//   2/4 "presign"  "Requesting upload URL"
//   3/4 "upload"   "Uploading manifest"
//   4/4 "finalize" "Notifying server of completion" (before the PATCH calls)
// The upload follows the rules of the local manifest upload
// (UploadManifestFile, kManifestPolicy: 3 attempts, a new URL on 400/403, waits of 1, 2, 4
// units on 500 and above that end at once when ctx is cancelled). The key is
// read from the URL the manifest was stored at.
//
// Errors, each logged and shown as "agent:error" with the text given:
//   "source path not set", "tenant ID not set"   nothing shown, nothing sent
//   the generator's error      "dms manifest error: <text>"
//   the presign failure        "presign error: <text>" ("presign provider not initialized", "empty
//                              presigned URL")
//   WriteTempComponentManifest "manifest encode error: <text>"
//   the upload's last failure  "upload error: <text>"
// Each is also sent as PATCH "error" with the bare text when a client and an
// agent ID are present, and the service's answer is handed back as the next
// instruction (none, and no error, when that PATCH fails; a cancelled run
// ends with the context's error). Without client or agent ID nothing is sent
// and the run hands back no instruction. A failed PATCH
// "completed" hands back no instruction and no error. The presigned URL's
// query never reaches a line, an event or an error text.
//
// Ownership and threads: the pipeline table (pipeline_table.h) makes one per run and the
// coordinator calls Run on the run task; one call at a time. The temporary
// file is private to the call and removed on every way out.
#pragma once

#include <memory>
#include <string>

#include "agent/events.h"
#include "agent/instruction_client.h"
#include "agent/manifest.h"
#include "agent/pipeline.h"
#include "uploadurls/presign_provider.h"
#include "core/context.h"
#include "core/error.h"
#include "extractors/cabinet/manifest.h"

namespace orlank::agent {

inline constexpr char kCabinetManifestPattern[] = "orlank-dms-manifest-*.json";

class CabinetManifestRunner : public ManifestRunner {
 public:
  // client and provider may be null. Of opts, the upload fields (attempts,
  // retry unit, sleep, put) and tempDir are used; generate is not. Every
  // event goes to events.
  CabinetManifestRunner(std::shared_ptr<InstructionClient> client, std::shared_ptr<uploadurls::UploadURLProvider> provider,
                    ManifestOptions opts = {}, EventSink events = {});

  // sourcePath is the cabinet folder; intermediaryDepth is not used.
  NextInstruction Run(const core::ContextPtr& ctx, const std::string& agentID, const std::string& tenantID,
                      const std::string& sourcePath, int64_t intermediaryDepth) override;

 private:
  std::shared_ptr<InstructionClient> client_;
  std::shared_ptr<uploadurls::UploadURLProvider> provider_;
  ManifestOptions opts_;
  EventSink events_;
};

// Writes m as one compact JSON line and a line feed ("<", ">", "&" escaped)
// to a new file "orlank-dms-manifest-*.json" in dir ("" for the system
// temporary folder) and returns its path; the caller deletes it. Errors:
// "manifest is nil"; "create temp manifest: <cause>"; "encode manifest:
// <cause>"; "close manifest file: <cause>" (nothing is left behind).
core::Result<std::string> WriteTempComponentManifest(const extractors::cabinet::ComponentManifest* m,
                                                     const std::string& dir = "");

}  // namespace orlank::agent
