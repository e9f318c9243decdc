// Orchestrator: the work runner of one migration run.
//
// The account service makes one whenever an instruction asks for work
// (New), fills in the manifest provider and the source kind, and starts it
// with the agent, tenant and source folder (Start). The run task then builds
// an AgentCoordinator with the pipelines for the source kind and runs it to
// its end: the local client-folder pipelines (manifest upload, extract flow)
// or, for the exact kind "filecabinetcs", the document-cabinet pipelines on
// the cabinet folder. The orchestrator also holds what the pipelines share:
// the PATCH wrapper that publishes the service's statistics, the
// "agent:extract:completed" event and the step numbering of extract progress.
//
// An orchestrator is used once: started once, run to its end (Done is then
// closed, exactly once), then dropped.
//
// Ownership and threads: the owner holds it by shared_ptr. Start, Stop and
// Done may be called from any thread; the setters before Start only (they
// take no lock). The run task is joined by the destructor, which first
// cancels the run: the last owner must not be the run task itself (the run
// holds no reference to its orchestrator). Stop cancels the context and does
// not wait: requests in flight fail, waits end at once, later events on the
// context are dropped, and the coordinator returns.
//
// Errors of the run are not reported here: the pipelines and the coordinator
// report their own failures (log line, "agent:error", PATCH "error"). An
// exception escaping the run ends it quietly; Done is closed all the same.
#pragma once

#include <condition_variable>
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

// A one-shot signal: closed once, waited on by many.
class DoneSignal {
 public:
  void Close();
  bool Closed() const;
  // Waits until closed or ctx is done (null: no limit). True when closed.
  bool Wait(const core::ContextPtr& ctx = nullptr) const;

 private:
  mutable core::Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};
using DonePtr = std::shared_ptr<DoneSignal>;

inline constexpr char kSourceFileCabinetCS[] = "filecabinetcs";

// PATCH through client on ctx; with statistics in the answer, "agent:stats".
// No client: nothing sent, no instruction, no error. The client's error is
// passed up unchanged. Shared by the orchestrator and the cabinet pipelines.
core::Result<std::optional<Instruction>> patchAgentWith(const core::ContextPtr& ctx, InstructionClient* client,
                                                        const std::string& agentID, const std::string& status,
                                                        const std::string& message, const std::string& uploadKey);
// The end of a failure handed to the service: the answer to its PATCH
// "error" is what comes next. When that PATCH fails too, nothing more can be
// told: the failure is logged ("failed to report failure to the service")
// and the run goes on without a next instruction and without an error, so the
// run ends waiting for the next poll. A PATCH that reached the service but
// whose answer is a malformed instruction is passed up as it is (the
// coordinator answers that one).
NextInstruction handedOver(NextInstruction patched);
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

  // Starts the run on a task of its own and returns at once. Refusals (nothing
  // starts, Done stays open): "orchestrator: client is nil",
  // "orchestrator: agentID is required", "orchestrator: tenantID is required",
  // "orchestrator: already started".
  core::Status Start(const std::string& agentID, const std::string& tenantID, const std::string& sourcePath);
  DonePtr Done() const { return done_; }
  // Done of an orchestrator that may be absent: a closed signal for null.
  static DonePtr DoneOf(const Orchestrator* o);
  void Stop();
  const core::ContextPtr& Context() const { return ctx_; }

  // ---- shared by the pipelines ---------------------------------------------

  // The manifest step: the prepared manifest when the provider has one, else
  // a scan; then RunManifestWithPrepared. Its error is dropped (already
  // reported), so a failed upload ends the chain without a next instruction.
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
  // Failures the service is told of (ID refused, folder not accessible,
  // listing failed) return its answer, or nothing when that PATCH fails too.
  // "agent:extract:completed" follows only a PATCH "completed" the service
  // answered. Returns the service's next instruction.
  NextInstruction runExtractFlow(const std::string& agentID, const std::string& tenantID,
                                 const std::string& sourcePath, const Instruction& instruction);

 private:
  Orchestrator(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
               std::shared_ptr<cmecommon::UploadURLProvider> uploadURLs, Options opts);
  void run(std::string agentID, std::string tenantID, std::string sourcePath);
  // Uploads one part file (deleted whatever the outcome). partTotal is the
  // current estimate, raised to part when lower.
  core::Status uploadPart(const std::string& agentID, const std::string& extractID, int part, int partTotal,
                          const std::string& zipPath);
  // Reports a failure: error line, "agent:error" with prefix + text, PATCH "error".
  NextInstruction reportFailure(const std::string& agentID, const char* line, std::vector<logging::Attr> attrs,
                                const std::string& prefix, const core::Error& err);

  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<InstructionClient> client_;
  std::shared_ptr<cmecommon::UploadURLProvider> uploadURLs_;
  std::shared_ptr<ManifestProvider> manifestProvider_;
  std::string source_;
  std::string componentLocation_;
  std::function<void()> onActivity_;
  const DonePtr done_ = std::make_shared<DoneSignal>();
  const Options opts_;
  core::Mutex startMu_;
  bool started_ GUARDED_BY(startMu_) = false;
  // Last member: joined first on destruction.
  core::TaskGroup tasks_;
};

// Step numbering of extract progress: N parts are 3N+1 steps (zip, presign,
// upload per part, then one final step). Returns (step, steps).
std::pair<int, int> extractStep(int part, std::string_view stage, int partTotal);

}  // namespace orlank::agent
