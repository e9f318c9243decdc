// Orchestrator: the work runner of one migration run.
//
// The account service makes one whenever an instruction asks for work
// (New), fills in the manifest provider and the source kind, and starts it
// with the agent, tenant and source folder and, when the poller brought it,
// the instruction to carry out (Start). The run task then builds an
// AgentCoordinator with the pipelines for the source kind and runs it, from
// that instruction (or the one it fetches), to its end: the local client-folder pipelines (manifest upload, extract flow)
// or, for the exact kind "filecabinetcs", the document-cabinet pipelines on
// the cabinet folder. The orchestrator also holds what the pipelines share:
// the PATCH wrapper that publishes the service's statistics, the
// "agent:extract:completed" event and the step numbering of extract progress.
//
// An orchestrator is used once: started once, run to its end (Ended then
// holds), then dropped.
//
// Ownership and threads: the owner holds it by shared_ptr. Start, Stop,
// Ended and WaitEnded may be called from any thread; the setters before
// Start only (they take no lock). The run task is joined by the destructor,
// which first cancels the run: the last owner must not be the run task itself
// (the run holds no reference to its orchestrator). Stop cancels the context
// and does not wait: requests in flight fail, waits end at once, a part being
// packed stops before its next block, later events on the context are
// dropped, and the coordinator returns.
//
// Failures of the run are reported by the pipelines and the coordinator
// (log line, "agent:error", PATCH "error"). The run itself logs how it ended:
// INFO "orchestrator run ended" with the coordinator's status, or ERROR
// "orchestrator run failed" with the exception that escaped it; the run is
// over either way.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/coordinator.h"
#include "agent/extract_upload.h"
#include "agent/instruction_client.h"
#include "agent/manifest.h"
#include "cmecommon/presign_provider.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "schema/types.h"

namespace orlank::agent {

// The source of a manifest prepared before the instruction arrived.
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

inline constexpr char kSourceFileCabinetCS[] = "filecabinetcs";

// "agent:extract:completed" {"id", "files" (when files >= 0)} on ctx;
// nothing for an empty ID or a null ctx.
void emitExtractCompletedOn(const core::ContextPtr& ctx, const std::string& extractID, int64_t files);

class Orchestrator {
 public:
  struct Options {
    CoordinatorOptions coordinator;
    ManifestOptions manifest;
    ExtractOptions extract;
  };

  // parent null: a background context.
  static std::shared_ptr<Orchestrator> New(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
                                           std::shared_ptr<cmecommon::UploadURLProvider> uploadURLs,
                                           Options opts = {});
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  void SetManifestProvider(std::shared_ptr<ManifestProvider> p) { manifestProvider_ = std::move(p); }
  void SetSource(std::string source, std::string componentLocation) {
    source_ = std::move(source);
    componentLocation_ = std::move(componentLocation);
  }
  void SetOnActivity(std::function<void()> fn) { onActivity_ = std::move(fn); }

  // Starts the run on a task of its own and returns at once. first: the
  // instruction the poller brought, handed to the coordinator as the run's
  // first (no fetch); none: the coordinator fetches the agent's current one.
  // Refusals (nothing starts, Ended stays false): "orchestrator: client is nil",
  // "orchestrator: agentID is required", "orchestrator: tenantID is required",
  // "orchestrator: already started".
  core::Status Start(const std::string& agentID, const std::string& tenantID, const std::string& sourcePath,
                     std::optional<Instruction> first = std::nullopt);
  // True once the started run has ended.
  bool Ended() const;
  // Waits until the run has ended, or until ctx (null: no limit) is done;
  // true when the run has ended. Before Start: false at once.
  bool WaitEnded(const core::ContextPtr& ctx = nullptr) const;
  void Stop();
  const core::ContextPtr& Context() const { return ctx_; }

  // ---- shared by the pipelines ---------------------------------------------

  // The manifest step: the prepared manifest when the provider has one, else
  // a scan; then RunManifestWithPrepared. Its error is dropped (already
  // reported): after a failure the chain goes on with the service's answer
  // to PATCH "error", or ends when there is none.
  std::optional<Instruction> handleManifest(const std::string& agentID, const std::string& tenantID,
                                            const std::string& sourcePath, int64_t intermediaryDepth);
  // PATCH through the client; with statistics in the answer, "agent:stats".
  // No client: nothing sent, no instruction, no error.
  core::Result<std::optional<Instruction>> patchAgent(const std::string& agentID, const std::string& status,
                                                      const std::string& message, const std::string& uploadKey);
  // "agent:extract:completed" {"id", "files" (when files >= 0)}; nothing for an empty ID.
  void emitExtractCompleted(const std::string& extractID, int64_t files);
  // The extract flow of one "extract" instruction: waits for the client
  // folder, packs it into parts of about partBudget bytes (the next one built
  // while the previous one uploads), uploads each with retries, PATCHes
  // "uploaded" per part and "completed" at the end, records skipped files
  // (in the register once per part, when the part is built). A folder that
  // yields no file although the instruction counted some is said so: WARN
  // "extract folder holds no files" and a register entry with the path ".".
  // Every failure the service is told of (ID refused, folder not accessible,
  // listing, packing, presign or upload failed) returns its answer, or
  // nothing when that PATCH fails too; a vanished source and a cancelled run
  // end with their error.
  // "agent:extract:completed" follows only a PATCH "completed" the service
  // answered. Returns the service's next instruction.
  NextInstruction runExtractFlow(const std::string& agentID, const std::string& tenantID,
                                 const std::string& sourcePath, const Instruction& instruction);

 private:
  Orchestrator(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
               std::shared_ptr<cmecommon::UploadURLProvider> uploadURLs, Options opts);
  void run(std::string agentID, std::string tenantID, std::string sourcePath, std::optional<Instruction> first);
  // Uploads one part file (deleted whatever the outcome). partTotal is the
  // current estimate, raised to part when lower. Nothing when the part is
  // stored; else what the flow ends with (a failure handed to the service).
  std::optional<NextInstruction> uploadPart(const std::string& agentID, const std::string& extractID, int part,
                                            int partTotal, const std::string& zipPath);
  // HandOverFailure (upload_step.h) on the run's context and client.
  NextInstruction handOverFailure(const std::string& agentID, const char* line, std::vector<logging::Attr> attrs,
                                  const std::string& prefix, const core::Error& err);

  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<InstructionClient> client_;
  std::shared_ptr<cmecommon::UploadURLProvider> uploadURLs_;
  std::shared_ptr<ManifestProvider> manifestProvider_;
  std::string source_;
  std::string componentLocation_;
  std::function<void()> onActivity_;
  const Options opts_;
  mutable core::Mutex startMu_;
  bool started_ GUARDED_BY(startMu_) = false;  // set together with the run's start
  // The run task; the destructor cancels the run and joins it.
  core::TaskGroup tasks_;
};

// Step numbering of extract progress: N parts are 3N+1 steps (zip, presign,
// upload per part, then one final step). Returns (step, steps).
std::pair<int, int> extractStep(int part, std::string_view stage, int partTotal);

}  // namespace orlank::agent
