// The agent binary of the fault suite: the product's own entry with one test
// seam switched on, the pack-read hook of agent/pack_entry.h, so a row can
// change a source file while the agent reads it into a part. This file is
// linked into this test executable only; it is never installed, and the
// product binary has no code that sets the hook, so no outside input can
// reach it there.
//
// ORLANK_TEST_PACK_CHANGES (read here only) is a JSON array of changes:
//   {"file": "<path suffix>", "reads": [1, 2], "action": "truncate", "size": N}
//   {"file": ..., "reads": [...], "action": "append"}          adds 4 bytes
//   {"file": ..., "reads": [...], "action": "remove", "target": "<abs path>"}
//   {"file": ..., "reads": [...], "action": "unplug", "target": "<abs path>"}
//     (renames the target to "<target>.unplugged", as a drive going away;
//     once per process)
// A change applies when the file being read ends with "/<file>" and the
// read's number (1, or 2 for the read after a change) is listed.
//
// ORLANK_TEST_SHORT_WAITS=1 (read here only) runs the account service with
// every wait of a run shortened, so a row whose fault is retried by the rule
// does not sit through the real back-offs: upload retries and the manifest's
// 20 ms a unit, the coordinator's back-off 20 ms up to 200 ms, the poll
// every 200 ms and a stall after 1 s without progress. The rules (how many
// attempts, which answers are retried) stay the product's.
//
// ORLANK_TEST_KILL_AT="<phase>:<n>" (read here only) makes the process
// raise(SIGKILL) the n-th time it reaches the phase, for the kill suite:
//   packing           a file is being read into a part (the pack-read hook)
//   put               half of a PUT's body has gone to the connection
//   put-patch         a part's PUT succeeded, its PATCH "uploaded" not sent
//   config            "config.json": temporary file written, before the rename
//   config-renamed    "config.json": just after the rename
//   register          "skipped.json": before the rename
//   register-renamed  "skipped.json": just after the rename
// The last four watch every durable write through a file layer
// (core/file_layer.h) that passes each call on to the system's.
//
// Part and manifest files go to the agent's work folder
// (platform::AgentWorkDir), as in the product binary.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/pack_entry.h"
#include "agent/presigned_put.h"
#include "config/config.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/path.h"
#include "entry/entry.h"
#include "hub/service.h"
#include "platform/work_dir.h"

namespace {

struct Change {
  std::string file, action, target;
  std::vector<int> reads;
  int64_t size = 0;
};

std::vector<Change>& changes() {
  static std::vector<Change> list;
  return list;
}

void applyChanges(const std::string& path, int read) {
  for (auto& c : changes()) {
    if (!path.ends_with("/" + c.file)) continue;
    bool listed = false;
    for (int r : c.reads) listed |= r == read;
    if (!listed) continue;
    if (c.action == "truncate") {
      (void)!::truncate(path.c_str(), c.size);
    } else if (c.action == "append") {
      std::ofstream(path, std::ios::app | std::ios::binary) << "more";
    } else if (c.action == "remove") {
      (void)::unlink(c.target.c_str());
    } else if (c.action == "unplug") {
      // A drive goes away once: when it is back, the folder handed out
      // again is read in peace.
      (void)::rename(c.target.c_str(), (c.target + ".unplugged").c_str());
      c.reads.clear();
    }
  }
}

// The kill point: phase and the count of times it is reached before the kill.
std::string killPhase;
std::atomic<int> killLeft{0};

void reached(const std::string& phase) {
  if (phase == killPhase && killLeft.fetch_sub(1) == 1) ::raise(SIGKILL);
}

void packReached(const std::string& path, int read) {
  applyChanges(path, read);
  reached("packing");
}

void uploadReached(orlank::agent::UploadPoint point) {
  reached(point == orlank::agent::UploadPoint::HalfSent ? "put" : "put-patch");
}

// Passes every call on; around the rename of a watched record file it
// reports the phases of that file.
class KillingLayer final : public orlank::core::FileLayer {
 public:
  int Open(const std::string& p, int flags, int mode) override { return sys().Open(p, flags, mode); }
  ssize_t Write(int fd, const void* buf, size_t n) override { return sys().Write(fd, buf, n); }
  int Fsync(int fd) override { return sys().Fsync(fd); }
  int Close(int fd) override { return sys().Close(fd); }
  int Rename(const std::string& from, const std::string& to) override {
    const std::string phase = phaseOf(to);
    if (!phase.empty()) reached(phase);
    int r = sys().Rename(from, to);
    if (!phase.empty() && r == 0) reached(phase + "-renamed");
    return r;
  }
  int SyncDir(const std::string& dir) override { return sys().SyncDir(dir); }
  int Unlink(const std::string& p) override { return sys().Unlink(p); }

 private:
  static orlank::core::FileLayer& sys() { return orlank::core::SystemFileLayer(); }
  static std::string phaseOf(const std::string& path) {
    const std::string name = orlank::core::BaseName(path);
    if (name == "config.json") return "config";
    if (name == "skipped.json") return "register";
    return "";
  }
};

void armKill(const std::string& spec) {
  auto colon = spec.rfind(':');
  if (colon == std::string::npos) return;
  killPhase = spec.substr(0, colon);
  killLeft = std::atoi(spec.c_str() + colon + 1);
  orlank::agent::SetPackReadHook(&packReached);
  orlank::agent::SetUploadHook(&uploadReached);
  static KillingLayer layer;
  orlank::core::SetFileLayer(&layer);
}

int runWithShortWaits(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace entry = orlank::entry;
  auto cl = entry::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (!cl || cl->action != entry::CommandLine::Action::Run) return entry::Main(argc, argv);
  entry::EntryHooks hooks;
  hooks.deps = entry::DefaultAppDeps();
  hooks.deps.store = std::make_shared<orlank::config::Store>();
  hooks.makeService = [store = hooks.deps.store]()
      -> orlank::core::Result<std::shared_ptr<orlank::bridge::AccountService>> {
    orlank::hub::ServiceOptions opts;
    opts.store = store;
    opts.orchestrator.extract.tempDir = opts.orchestrator.manifest.tempDir = orlank::platform::AgentWorkDir();
    if (auto budget = orlank::hub::PartBudgetFromEnv()) opts.orchestrator.extract.partBudget = *budget;
    opts.pollInterval = 200ms;
    opts.orchestrator.extract.retryUnit = 20ms;
    opts.orchestrator.extract.put.stallTimeout = 1s;
    opts.orchestrator.manifest.retryUnit = 20ms;
    opts.orchestrator.coordinator.backoffUnit = 20ms;
    opts.orchestrator.coordinator.backoffMax = 200ms;
    auto svc = orlank::hub::Service::New(std::move(opts));
    if (!svc) return orlank::core::Fail(svc.error());
    return std::shared_ptr<orlank::bridge::AccountService>(*svc);
  };
  return entry::RunApplication(*cl, std::move(hooks), std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* spec = std::getenv("ORLANK_TEST_PACK_CHANGES")) {
    auto doc = orlank::core::ParseJSON(spec);
    if (doc && doc->is_array()) {
      for (const auto& j : *doc) {
        Change c;
        c.file = j.value("file", "");
        c.action = j.value("action", "");
        c.target = j.value("target", "");
        c.size = j.value("size", int64_t{0});
        if (j.contains("reads")) c.reads = j["reads"].get<std::vector<int>>();
        changes().push_back(std::move(c));
      }
      orlank::agent::SetPackReadHook(&applyChanges);
    }
  }
  if (const char* spec = std::getenv("ORLANK_TEST_KILL_AT"); spec != nullptr && *spec != '\0') armKill(spec);
  if (const char* v = std::getenv("ORLANK_TEST_SHORT_WAITS"); v != nullptr && std::string(v) == "1") {
    return runWithShortWaits(argc, argv);
  }
  return orlank::entry::Main(argc, argv);
}
