// The state machine of one migration run: where the run stands and which
// step may come next.
//
// States and triggers are enumerations; their names (the system's own, as
// the run's log shows them) come from one table. The transition table is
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

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"

namespace orlank::runstate {

enum class State { kBoot, kManifesting, kExtracting, kWaiting, kComplete, kError };

enum class Trigger {
  kInstrManifest,
  kInstrExtract,
  kInstrWait,
  kInstrComplete,
  kInstrUnreg,
  kManifestFinished,
  kExtractFinished,
  kError,
};

// The system's own name of each state and trigger (what the run's log lines
// and the coordinator's State() say), in declaration order: the one table
// that ties them to the enumerators.
inline constexpr std::string_view kStateNames[] = {"boot",    "manifesting", "extracting",
                                                   "waiting", "complete",    "error"};
inline constexpr std::string_view kTriggerNames[] = {
    "instr_manifest", "instr_extract",     "instr_wait",       "instr_complete",
    "instr_unreg",    "manifest_finished", "extract_finished", "error"};

constexpr std::string_view Name(State s) { return kStateNames[static_cast<size_t>(s)]; }
constexpr std::string_view Name(Trigger t) { return kTriggerNames[static_cast<size_t>(t)]; }

// Every state and every trigger, in table order.
inline constexpr State kAllStates[] = {State::kBoot,    State::kManifesting, State::kExtracting,
                                       State::kWaiting, State::kComplete,    State::kError};
inline constexpr Trigger kAllTriggers[] = {
    Trigger::kInstrManifest, Trigger::kInstrExtract,     Trigger::kInstrWait,       Trigger::kInstrComplete,
    Trigger::kInstrUnreg,    Trigger::kManifestFinished, Trigger::kExtractFinished, Trigger::kError};
static_assert(std::size(kStateNames) == std::size(kAllStates));
static_assert(std::size(kTriggerNames) == std::size(kAllTriggers));

struct Transition {
  State from;
  Trigger trigger;
  State to;
};

// The permitted transitions. Anything not listed is refused.
std::span<const Transition> Transitions();

// The next state for (from, trigger), or nullopt when the table refuses it.
std::optional<State> NextState(State from, Trigger trigger);

// Fire of a trigger the current state does not permit. The error reads
// `trigger "<t>" is not permitted in state "<s>"`, with the system's names.
inline const core::Sentinel kErrTriggerNotPermitted{"trigger not permitted"};

class Machine {
 public:
  // A machine in state "boot".
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  State CurrentState() const;
  // Whether the current state permits the trigger.
  bool CanFire(Trigger trigger) const;
  // Applies the trigger (see the file comment).
  core::Status Fire(Trigger trigger);

 private:
  mutable core::Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::kBoot;
};

}  // namespace orlank::runstate
