// The state machine of one migration run: where the run stands and which
// step may come next.
//
// States and triggers are the system's own names. The transition table is
// data (kTransitions): one row per permitted (state, trigger) pair naming the
// next state; a pair that is not listed is refused. A row whose next state is
// its own state is a re-entry (the state is left and entered again; no state
// has an entry or exit action, so re-entry only records the step). "complete"
// and "error" have no way out.
//
// Firing is synchronous and run-to-completion: Fire takes the machine's lock
// for the whole transition, so a trigger fired from another thread while one
// is being processed waits until that one is done, and triggers are applied
// in the order they obtain the lock. A refused trigger returns
// kErrTriggerNotPermitted and leaves the state as it was. The machine calls
// nothing while holding its lock.
//
// Ownership: the agent coordinator builds one Machine per run. Every method
// may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"

namespace orlank::orchestration {

using State = std::string;
using Trigger = std::string;

inline constexpr std::string_view kStateBoot = "boot";
inline constexpr std::string_view kStateManifesting = "manifesting";
inline constexpr std::string_view kStateExtracting = "extracting";
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStateComplete = "complete";
inline constexpr std::string_view kStateError = "error";

inline constexpr std::string_view kTriggerInstrManifest = "instr_manifest";
inline constexpr std::string_view kTriggerInstrExtract = "instr_extract";
inline constexpr std::string_view kTriggerInstrWait = "instr_wait";
inline constexpr std::string_view kTriggerInstrComplete = "instr_complete";
inline constexpr std::string_view kTriggerInstrUnreg = "instr_unreg";
inline constexpr std::string_view kTriggerManifestFinished = "manifest_finished";
inline constexpr std::string_view kTriggerExtractFinished = "extract_finished";
inline constexpr std::string_view kTriggerError = "error";

// Every state and every trigger, in table order.
inline constexpr std::string_view kAllStates[] = {kStateBoot,    kStateManifesting, kStateExtracting,
                                                  kStateWaiting, kStateComplete,    kStateError};
inline constexpr std::string_view kAllTriggers[] = {
    kTriggerInstrManifest, kTriggerInstrExtract,      kTriggerInstrWait,       kTriggerInstrComplete,
    kTriggerInstrUnreg,    kTriggerManifestFinished, kTriggerExtractFinished, kTriggerError};

struct Transition {
  std::string_view from;
  std::string_view trigger;
  std::string_view to;
};

// The permitted transitions. Anything not listed is refused.
std::span<const Transition> Transitions();

// The next state for (from, trigger), or nullopt when the table refuses it.
std::optional<std::string_view> NextState(std::string_view from, std::string_view trigger);

// Fire of a trigger the current state does not permit. The error reads
// `trigger "<t>" is not permitted in state "<s>"`.
inline const core::Sentinel kErrTriggerNotPermitted{"trigger not permitted"};

class Machine {
 public:
  // A machine in state "boot".
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The current state's name.
  State CurrentState() const;
  // Whether the current state permits the trigger.
  bool CanFire(std::string_view trigger) const;
  // Applies the trigger (see the file comment).
  core::Status Fire(std::string_view trigger);

 private:
  mutable core::Mutex mu_;
  std::string_view state_ GUARDED_BY(mu_);  // one of kAllStates
};

}  // namespace orlank::orchestration
