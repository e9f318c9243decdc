// The skipped-file register under the extract flow: one client folder of N
// files that are all skipped (sparse files over the 2 GiB limit, which cost
// no disk), run through FolderExtractPipeline::Run, side by side in one run
// with the anchor, one save of the same N register items into an empty
// register (skipped::Append). Each round runs both, in turn, on a fresh
// register; the medians are compared. Each round also times one bare walk of
// the folder that reads every file's size (core::WalkDir), the least any
// extract of it must do besides that save: flow_ms can come no closer to
// anchor_ms than walk_ms.
//
//   orlank-bench-skipped --dir WORK [--files 10000] [--runs 5]
//
// WORK is a scratch folder (the source folder and the register's app-data
// folder go below it; it is not removed). The flow runs without a service
// client, so it ends after the folder without any request. Its log lines go
// to the process default logger, as in the agent. Prints one line:
//   files=N flow_ms=X anchor_ms=Y ratio=X/Y walk_ms=W
// Exits 1 when a side fails or the register does not end up with N items.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/extract_upload.h"
#include "core/fs.h"
#include "skipped/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orlank-bench-skipped: %s\n", msg.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void freshRegister(const std::string& appData) {
  std::error_code ec;
  fs::remove_all(appData, ec);
  fs::create_directories(appData);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int files = 10000;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--dir") dir = next();
    else if (a == "--files") files = std::stoi(next());
    else if (a == "--runs") runs = std::stoi(next());
    else die("unknown argument " + a);
  }
  if (dir.empty() || files <= 0 || runs <= 0) die("usage: orlank-bench-skipped --dir WORK [--files N] [--runs N]");

  const std::string source = dir + "/source";
  const std::string folder = source + "/Client Skipped";
  const std::string appData = dir + "/appdata";
  fs::create_directories(folder);
  constexpr off_t kOverLimit = (off_t{1} << 31) + 1;
  for (int i = 0; i < files; ++i) {
    const std::string p = fmt::format("{}/big{:05}.bin", folder, i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, kOverLimit) != 0) die("cannot create " + p);
    ::close(fd);
  }
  ::setenv("AppData", appData.c_str(), 1);

  std::vector<orlank::skipped::Item> items;
  items.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    items.push_back({"Client Skipped", fmt::format("big{:05}.bin", i),
                     "file size 2147483649 bytes exceeds maximum of 2147483648 bytes", "tenant-bench"});
  }

  orlank::agent::Instruction in;
  in.action = "extract";
  in.extract = orlank::serviceapi::AgentExtract{"Client Skipped", files};
  orlank::agent::ExtractOptions opts;
  opts.tempDir = dir;

  std::vector<double> flowMs, anchorMs, walkMs;
  for (int r = 0; r < runs; ++r) {
    freshRegister(appData);
    orlank::agent::FolderExtractPipeline flow(nullptr, nullptr, "tenant-bench", opts);
    auto t0 = Clock::now();
    auto next = flow.Run(orlank::core::Background(), "agent-bench", source, in);
    auto t1 = Clock::now();
    if (!next) die("flow failed: " + next.error().Message());
    auto reg = orlank::skipped::Load();
    if (!reg || reg->size() != static_cast<size_t>(files)) die("the flow's register does not hold every skipped file");
    flowMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    freshRegister(appData);
    t0 = Clock::now();
    auto saved = orlank::skipped::Append(items);
    t1 = Clock::now();
    if (!saved) die("register save failed: " + saved.error().Message());
    anchorMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    int64_t sizes = 0;
    t0 = Clock::now();
    auto walked = orlank::core::WalkDir(folder, [&](const orlank::core::WalkEntry& e, const orlank::core::Error* err) {
      if (err != nullptr) return orlank::core::WalkAction::Stop;
      if (auto info = e.Info(); info && info->IsRegular()) sizes += info->size;
      return orlank::core::WalkAction::Continue;
    });
    t1 = Clock::now();
    if (!walked || sizes != files * kOverLimit) die("the bare walk did not read every file");
    walkMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double flow = median(flowMs), anchor = median(anchorMs);
  std::printf("files=%d flow_ms=%.1f anchor_ms=%.1f ratio=%.2f walk_ms=%.1f\n", files, flow, anchor, flow / anchor,
              median(walkMs));
  return 0;
}
