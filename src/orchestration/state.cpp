/*
 * Holds the permitted steps of a run as a constant table and applies them one at a time. NextState
 * alone decides what is permitted; CanFire and Fire both ask it under the machine's lock, and Fire
 * stores the answer. The lock is released between calls, so a true CanFire is no promise for a
 * later Fire when other threads fire as well.
 */
#include "orchestration/state.h"

#include <array>

#include "core/mutex.h"
#include "core/strings.h"

namespace orlank::orchestration {
namespace {

// Row by row: the current state, then what each trigger leads to.
constexpr std::array kTable = {
    Transition{kStateBoot, kTriggerInstrManifest, kStateManifesting},
    Transition{kStateBoot, kTriggerInstrExtract, kStateExtracting},
    Transition{kStateBoot, kTriggerInstrWait, kStateWaiting},
    Transition{kStateBoot, kTriggerInstrComplete, kStateComplete},
    Transition{kStateBoot, kTriggerInstrUnreg, kStateComplete},
    Transition{kStateBoot, kTriggerError, kStateError},

    Transition{kStateManifesting, kTriggerInstrManifest, kStateManifesting},
    Transition{kStateManifesting, kTriggerInstrExtract, kStateExtracting},
    Transition{kStateManifesting, kTriggerInstrWait, kStateWaiting},
    Transition{kStateManifesting, kTriggerInstrComplete, kStateComplete},
    Transition{kStateManifesting, kTriggerInstrUnreg, kStateComplete},
    Transition{kStateManifesting, kTriggerManifestFinished, kStateWaiting},
    Transition{kStateManifesting, kTriggerError, kStateError},

    Transition{kStateExtracting, kTriggerInstrManifest, kStateManifesting},
    Transition{kStateExtracting, kTriggerInstrExtract, kStateExtracting},
    Transition{kStateExtracting, kTriggerInstrWait, kStateWaiting},
    Transition{kStateExtracting, kTriggerInstrComplete, kStateComplete},
    Transition{kStateExtracting, kTriggerInstrUnreg, kStateComplete},
    Transition{kStateExtracting, kTriggerExtractFinished, kStateWaiting},
    Transition{kStateExtracting, kTriggerError, kStateError},

    Transition{kStateWaiting, kTriggerInstrManifest, kStateManifesting},
    Transition{kStateWaiting, kTriggerInstrExtract, kStateExtracting},
    Transition{kStateWaiting, kTriggerInstrWait, kStateWaiting},
    Transition{kStateWaiting, kTriggerInstrComplete, kStateComplete},
    Transition{kStateWaiting, kTriggerInstrUnreg, kStateComplete},
    Transition{kStateWaiting, kTriggerError, kStateError},
    // "complete" and "error": no way out.
};

}  // namespace

// The span views a constant that lives as long as the program, so a caller may keep it.
std::span<const Transition> Transitions() { return kTable; }

// Needs no lock, since the table never changes. ("extracting", "extract_finished") gives
// "waiting"; ("boot", "extract_finished") matches no row and gives nullopt, as does an unknown
// name.
std::optional<std::string_view> NextState(std::string_view from, std::string_view trigger) {
  for (const auto& t : kTable) {
    if (t.from == from && t.trigger == trigger) return t.to;
  }
  return std::nullopt;
}

Machine::Machine() : state_(kStateBoot) {}

State Machine::CurrentState() const {
  core::MutexLock lk(mu_);
  // Copied into an owned string while the lock is held, so a later Fire does not change what the
  // caller got.
  return State(state_);
}

bool Machine::CanFire(std::string_view trigger) const {
  core::MutexLock lk(mu_);
  return NextState(state_, trigger).has_value();
}

core::Status Machine::Fire(std::string_view trigger) {
  core::MutexLock lk(mu_);
  auto next = NextState(state_, trigger);
  if (!next) {
    return core::Fail(core::Errorf("trigger {} is not permitted in state {}", core::Quote(trigger),
                                   core::Quote(state_))
                          .Marked(kErrTriggerNotPermitted));
  }
  // The view comes from the table's string constants, not from the caller's trigger, so state_
  // never dangles.
  state_ = *next;
  return core::Ok();
}

}  // namespace orlank::orchestration
