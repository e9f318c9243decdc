// How soon the agent exits when the user quits during a migration: the real
// binary, headless against the in-process stand-in, signs in, registers and
// starts the run on a folder source whose one client folder makes a part of
// at least 1 GiB; once the packing progress shows BENCH_QUIT_AFTER_MB packed,
// the window's "quit" goes in and the time to the process's exit is taken.
// Quitting runs the whole shutdown: the run stopped, the log upload at quit,
// the unregistration. Prints one line per round (bench/quit_bench.sh runs the
// rounds and takes the median):
//
//   quit_ms=<ms> packed_mb=<MiB> exit=<status> log_uploads=<n> unregistered=<0|1>
//
// Environment: BENCH_QUIT_TREE (required: the source folder holding the
// client folder), BENCH_QUIT_AFTER_MB (default 256).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "integration/agent_binary.h"

namespace orlank::integration {
namespace {

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

class QuitDuringMigration : public BinaryTest {
 protected:
  devservice::Config Config() override {
    return PromptDemoWithSource(tree());
  }
  static std::string tree() { return Env("BENCH_QUIT_TREE", ""); }

  // The bytes packed so far, from the latest "zip" progress event.
  static int64_t packed(Bridge& bridge) {
    int64_t bytes = 0;
    for (const auto& p : bridge.Events("agent:progress")) {
      if (p.is_object() && p.value("stage", "") == "zip") bytes = std::max(bytes, p.value("bytes", int64_t{0}));
    }
    return bytes;
  }
};

TEST_F(QuitDuringMigration, Round) {
  ASSERT_FALSE(tree().empty()) << "set BENCH_QUIT_TREE";
  const int64_t after = std::stoll(Env("BENCH_QUIT_AFTER_MB", "256")) << 20;

  std::unique_ptr<Bridge> bridge;
  auto agent = launch(&bridge);
  ASSERT_TRUE(bridge);
  bridge->StartEvents();
  core::Json reg;
  ASSERT_NO_FATAL_FAILURE(reg = signInAndRegister(*bridge));
  ASSERT_EQ(reg["action"], "manifest");
  ASSERT_NO_FATAL_FAILURE(prepareAndStart(*bridge, tree()));
  ASSERT_TRUE(Eventually([&] { return packed(*bridge) >= after; }, std::chrono::minutes(5)))
      << "packing never reached the mark; see " << dir_ << "/agent.log";

  const int64_t at = packed(*bridge);
  auto start = std::chrono::steady_clock::now();
  bridge->Window(core::Json{{"op", "quit"}});
  auto exit = agent->Wait(std::chrono::seconds(120));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  bridge->StopEvents();
  ASSERT_TRUE(exit.has_value()) << "the agent did not exit within 120 s; see " << dir_ << "/agent.log";
  // What the shutdown got done: the log uploads that reached the storage and
  // whether the agent was unregistered.
  core::Json state = srv_->State();
  int logs = 0;
  for (const auto& u : state["uploads"]) logs += u["type"] == "log" && u["verdict"] == "ok" ? 1 : 0;
  bool unregistered = false;
  for (const auto& a : state["agents"]) {
    if (a["agent_id"] == reg["agent_id"]) unregistered = a["deleted"].get<bool>();
  }
  std::printf("quit_ms=%lld packed_mb=%lld exit=%d log_uploads=%d unregistered=%d\n", static_cast<long long>(ms),
              static_cast<long long>(at >> 20), *exit, logs, unregistered ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace
}  // namespace orlank::integration
