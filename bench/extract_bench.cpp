// The agent's whole extract of one client folder, as the work runner does it:
// Orchestrator::runExtractFlow packs the folder into parts (the next one
// built while the previous one uploads) and PUTs each part to a presigned
// "package" URL that it asks the running stand-in for, one per part.
//
//   ORLANK_BENCH_TOKEN=<access token> orlank-bench-extract --source DIR --folder NAME
//                                     --base URL --agent ID [--temp DIR]
//                                     [--part-bytes N] [--put-origin URL]
//
// --part-bytes sets the part size (the agent's is 1 GiB), so that a folder of
// a bench's size makes several parts. --put-origin sends every part to that
// origin ("http://host:port") in place of the presigned URL's own, with the
// URL's path and query kept: bench/link_bench.sh points the parts at the
// receiver across its emulated link, which keeps no data and checks no
// signature.
//
// The token (a bearer token of the stand-in's demo user) comes from the
// environment so it is not shown in the process list. No instruction client:
// the flow's status PATCHes are left out, as they are not what is measured.
// Prints one line:
//   parts=N ms=N cpu_ms=N start_kb=N peak_kb=N
// (start_kb: resident memory before the flow; peak_kb: the process's peak).
// Exits 1 when the flow fails.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "agent/orchestrator.h"
#include "cmecommon/presign_provider.h"
#include "core/context.h"
#include "core/json.h"
#include "http/transport.h"

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orlank-bench-extract: %s\n", msg.c_str());
  std::exit(1);
}

long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    std::getline(in, key);
  }
  return 0;
}

long long cpuMs(const rusage& ru) {
  auto ms = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, folder, base, agentID, tempDir, putOrigin;
  long long partBytes = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--source") source = next();
    else if (a == "--folder") folder = next();
    else if (a == "--base") base = next();
    else if (a == "--agent") agentID = next();
    else if (a == "--temp") tempDir = next();
    else if (a == "--part-bytes") partBytes = std::stoll(next());
    else if (a == "--put-origin") putOrigin = next();
    else die("unknown argument " + a);
  }
  const char* token = std::getenv("ORLANK_BENCH_TOKEN");
  if (source.empty() || folder.empty() || base.empty() || agentID.empty() || token == nullptr) {
    die("usage: ORLANK_BENCH_TOKEN=... orlank-bench-extract --source DIR --folder NAME --base URL --agent ID "
        "[--temp DIR] [--part-bytes N] [--put-origin URL]");
  }
  const std::string bearer = std::string("Bearer ") + token;

  auto transport = std::make_shared<orlank::http::Transport>();
  std::atomic<int> parts{0};
  auto urls = std::make_shared<orlank::cmecommon::APIUploadURLProvider>(
      [&](const orlank::core::ContextPtr& ctx, const std::string& type) -> orlank::core::Result<std::string> {
        orlank::http::Request req;
        req.method = "GET";
        req.url = base + "/api/cme/agents/" + agentID + "/url?type=" + type;
        req.headers = {{"Authorization", bearer}};
        auto resp = transport->Do(ctx, req);
        if (!resp) return orlank::core::Fail(resp.error());
        if (resp->status != 200) return orlank::core::Fail("upload URL request answered " + resp->statusText);
        auto doc = orlank::core::ParseJSON(resp->body);
        if (!doc || !doc->contains("url") || !(*doc)["url"].is_string()) {
          return orlank::core::Fail("upload URL answer without a url");
        }
        ++parts;
        auto url = (*doc)["url"].get<std::string>();
        if (!putOrigin.empty()) {
          const auto host = url.find("://");
          const auto path = host == std::string::npos ? std::string::npos : url.find('/', host + 3);
          if (path == std::string::npos) return orlank::core::Fail("upload URL without a path");
          url = putOrigin + url.substr(path);
        }
        return url;
      });

  orlank::agent::Orchestrator::Options opts;
  opts.extract.tempDir = tempDir;
  if (partBytes > 0) opts.extract.partBudget = partBytes;
  auto orch = orlank::agent::Orchestrator::New(nullptr, nullptr, urls, opts);
  orlank::agent::Instruction in;
  in.Action = "extract";
  in.Extract = orlank::authclient::AgentExtract{folder, 0};

  const long startKB = residentKB();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  auto next = orch->runExtractFlow(agentID, "bench-tenant", source, in);
  const auto t1 = std::chrono::steady_clock::now();
  if (!next) die("extract failed: " + next.error().Message());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf("parts=%d ms=%lld cpu_ms=%lld start_kb=%ld peak_kb=%ld\n", parts.load(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
              cpuMs(after) - cpuMs(before), startKB, after.ru_maxrss);
  return 0;
}
