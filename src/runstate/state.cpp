/*
 * Holds the permitted transitions as a constant table and applies them to a Machine's current
 * state. NextState is a plain lookup without a lock; CanFire and Fire call it while holding mu_,
 * which guards the state.
 */
#include "runstate/state.h"

#include <array>

#include "core/mutex.h"
#include "core/strings.h"

namespace orlank::runstate {
namespace {

// Row by row: the current state, then what each trigger leads to.
constexpr std::array kTable = {
    Transition{State::kBoot, Trigger::kInstrManifest, State::kManifesting},
    Transition{State::kBoot, Trigger::kInstrExtract, State::kExtracting},
    Transition{State::kBoot, Trigger::kInstrWait, State::kWaiting},
    Transition{State::kBoot, Trigger::kInstrComplete, State::kComplete},
    Transition{State::kBoot, Trigger::kInstrUnreg, State::kComplete},
    Transition{State::kBoot, Trigger::kError, State::kError},

    Transition{State::kManifesting, Trigger::kInstrManifest, State::kManifesting},
    Transition{State::kManifesting, Trigger::kInstrExtract, State::kExtracting},
    Transition{State::kManifesting, Trigger::kInstrWait, State::kWaiting},
    Transition{State::kManifesting, Trigger::kInstrComplete, State::kComplete},
    Transition{State::kManifesting, Trigger::kInstrUnreg, State::kComplete},
    Transition{State::kManifesting, Trigger::kManifestFinished, State::kWaiting},
    Transition{State::kManifesting, Trigger::kError, State::kError},

    Transition{State::kExtracting, Trigger::kInstrManifest, State::kManifesting},
    Transition{State::kExtracting, Trigger::kInstrExtract, State::kExtracting},
    Transition{State::kExtracting, Trigger::kInstrWait, State::kWaiting},
    Transition{State::kExtracting, Trigger::kInstrComplete, State::kComplete},
    Transition{State::kExtracting, Trigger::kInstrUnreg, State::kComplete},
    Transition{State::kExtracting, Trigger::kExtractFinished, State::kWaiting},
    Transition{State::kExtracting, Trigger::kError, State::kError},

    Transition{State::kWaiting, Trigger::kInstrManifest, State::kManifesting},
    Transition{State::kWaiting, Trigger::kInstrExtract, State::kExtracting},
    Transition{State::kWaiting, Trigger::kInstrWait, State::kWaiting},
    Transition{State::kWaiting, Trigger::kInstrComplete, State::kComplete},
    Transition{State::kWaiting, Trigger::kInstrUnreg, State::kComplete},
    Transition{State::kWaiting, Trigger::kError, State::kError},
    // "complete" and "error": no way out.
};

}  // namespace

// The table is a constant with static storage, so the span stays valid for the whole run.
std::span<const Transition> Transitions() { return kTable; }

std::optional<State> NextState(State from, Trigger trigger) {
  // Each (state, trigger) pair occurs once, so the order of rows does not affect the result. From
  // kManifesting, kManifestFinished gives kWaiting; from kBoot the same trigger has no row and
  // gives nullopt, as does any trigger from kComplete or kError.
  for (const auto& t : kTable) {
    if (t.from == from && t.trigger == trigger) return t.to;
  }
  return std::nullopt;
}

Machine::Machine() = default;

State Machine::CurrentState() const {
  core::MutexLock lk(mu_);
  return state_;
}

// The answer holds only while the lock is held: another thread may fire before the caller acts on
// it. Callers that share a machine should rely on the result of Fire.
bool Machine::CanFire(Trigger trigger) const {
  core::MutexLock lk(mu_);
  return NextState(state_, trigger).has_value();
}

core::Status Machine::Fire(Trigger trigger) {
  core::MutexLock lk(mu_);
  // Lookup and assignment happen under one lock, so no other trigger can come between them.
  // NextState is used rather than CanFire, which would lock mu_ a second time.
  auto next = NextState(state_, trigger);
  if (!next) {
    // The mark ties the refusal to the sentinel, independently of the names in the text. state_
    // has not been touched yet.
    return core::Fail(core::Errorf("trigger {} is not permitted in state {}", core::Quote(Name(trigger)),
                                   core::Quote(Name(state_)))
                          .Marked(kErrTriggerNotPermitted));
  }
  state_ = *next;
  return core::Ok();
}

}  // namespace orlank::runstate
