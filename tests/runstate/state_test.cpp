// The run's transition table, cell by cell, and the machine that applies it.
#include "runstate/state.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace orlank::runstate {
namespace {

// The expected table, written out as the run's design states it: rows are
// the current state, columns the triggers in kAllTriggers order; "-" refuses.
const std::map<std::string, std::vector<std::string>> kExpected = {
    //               manifest       extract       wait       complete    unreg       m_finished  e_finished  error
    {"boot",        {"manifesting", "extracting", "waiting", "complete", "complete", "-",        "-",        "error"}},
    {"manifesting", {"manifesting", "extracting", "waiting", "complete", "complete", "waiting",  "-",        "error"}},
    {"extracting",  {"manifesting", "extracting", "waiting", "complete", "complete", "-",        "waiting",  "error"}},
    {"waiting",     {"manifesting", "extracting", "waiting", "complete", "complete", "-",        "-",        "error"}},
    {"complete",    {"-",           "-",          "-",       "-",        "-",        "-",        "-",        "-"}},
    {"error",       {"-",           "-",          "-",       "-",        "-",        "-",        "-",        "-"}},
};

// A trigger that leads from "boot" to each state.
const std::map<std::string, std::optional<Trigger>> kReach = {
    {"boot", std::nullopt},
    {"manifesting", Trigger::kInstrManifest},
    {"extracting", Trigger::kInstrExtract},
    {"waiting", Trigger::kInstrWait},
    {"complete", Trigger::kInstrComplete},
    {"error", Trigger::kError},
};

TEST(TransitionTableTest, EveryCellPermittedOrRefused) {
  ASSERT_EQ(kExpected.size(), std::size(kAllStates));
  for (State s : kAllStates) {
    const std::string state(Name(s));
    const auto& row = kExpected.at(state);
    ASSERT_EQ(row.size(), std::size(kAllTriggers));
    for (size_t i = 0; i < row.size(); ++i) {
      const Trigger t = kAllTriggers[i];
      const std::string trigger(Name(t));
      SCOPED_TRACE(std::string(state) + " x " + std::string(trigger));

      // The table as data.
      auto next = NextState(s, t);
      if (row[i] == "-") {
        EXPECT_FALSE(next.has_value());
      } else {
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(Name(*next), row[i]);
      }

      // The machine applying it, from a machine brought into `state`.
      Machine m;
      if (auto reach = kReach.at(state)) {
        ASSERT_TRUE(m.Fire(*reach));
      }
      ASSERT_EQ(m.CurrentState(), s);
      EXPECT_EQ(m.CanFire(t), row[i] != "-");
      auto st = m.Fire(t);
      if (row[i] == "-") {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(kErrTriggerNotPermitted));
        EXPECT_EQ(st.error().Message(), "trigger \"" + trigger + "\" is not permitted in state \"" + state + "\"");
        EXPECT_EQ(m.CurrentState(), s);  // a refusal leaves the state alone
      } else {
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(Name(m.CurrentState()), row[i]);
      }
    }
  }
  // Nothing in the table beyond the expected cells.
  size_t permitted = 0;
  for (const auto& [s, row] : kExpected) {
    for (const auto& c : row) permitted += c != "-";
  }
  EXPECT_EQ(Transitions().size(), permitted);
}

TEST(MachineTest, ConcurrentTriggersAreAppliedOneAtATime) {
  // From "waiting" every instruction trigger is permitted; fired from many
  // threads, each fire must see a whole state and leave a whole state.
  Machine m;
  ASSERT_TRUE(m.Fire(Trigger::kInstrWait));
  const std::set<State> valid = {State::kManifesting, State::kExtracting, State::kWaiting};
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const Trigger triggers[] = {Trigger::kInstrManifest, Trigger::kInstrExtract, Trigger::kInstrWait,
                                  Trigger::kManifestFinished, Trigger::kExtractFinished};
      for (int i = 0; i < 500; ++i) {
        if (!m.Fire(triggers[(t + i) % 5])) ++refused;
        EXPECT_TRUE(valid.contains(m.CurrentState()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(refused.load(), 0);  // the finishing triggers are refused outside their states
  EXPECT_TRUE(valid.contains(m.CurrentState()));
}

}  // namespace
}  // namespace orlank::runstate
