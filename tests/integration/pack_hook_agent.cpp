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
//     (renames the target to "<target>.unplugged", as a drive going away)
// A change applies when the file being read ends with "/<file>" and the
// read's number (1, or 2 for the read after a change) is listed.
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/pack_entry.h"
#include "core/json.h"
#include "entry/entry.h"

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
  for (const auto& c : changes()) {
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
      (void)::rename(c.target.c_str(), (c.target + ".unplugged").c_str());
    }
  }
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
  return orlank::entry::Main(argc, argv);
}
