// Orchestrator: the work runner of one migration run.
//
// The account service makes one whenever an instruction asks for work
// (New), fills in the manifest provider and the source kind, and starts it
// with the agent, tenant and source folder and, when the poller brought it,
// the instruction to carry out (Start). The run task then builds an
// AgentCoordinator with the pipelines of the source kind (pipeline_table.h:
// the client-folder pipelines, or for the exact kind "filecabinetcs" the
// document-cabinet pipelines on the cabinet folder) and runs it, from that
// instruction (or the one it fetches), to its end. The coordinator and the
// pipelines send their events to the one sink in Options.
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
#include "agent/events.h"
#include "agent/instruction_client.h"
#include "agent/manifest.h"
#include "agent/pipeline_table.h"
#include "uploadurls/presign_provider.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"

namespace orlank::agent {

class Orchestrator {
 public:
  struct Options {
    CoordinatorOptions coordinator;
    ManifestOptions manifest;
    ExtractOptions extract;
    // Where every event of the run goes (coordinator and pipelines); the
    // default is the window's.
    EventSink events;
  };

  // parent null: a background context.
  static std::shared_ptr<Orchestrator> New(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
                                           std::shared_ptr<uploadurls::UploadURLProvider> uploadURLs,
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

 private:
  Orchestrator(core::ContextPtr parent, std::shared_ptr<InstructionClient> client,
               std::shared_ptr<uploadurls::UploadURLProvider> uploadURLs, Options opts);
  void run(std::string agentID, std::string tenantID, std::string sourcePath, std::optional<Instruction> first);
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<InstructionClient> client_;
  std::shared_ptr<uploadurls::UploadURLProvider> uploadURLs_;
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

}  // namespace orlank::agent
