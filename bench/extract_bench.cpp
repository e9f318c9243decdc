// The agent's whole extract of one client folder, as the work runner does it:
// FolderExtractPipeline::Run packs the folder into parts (the next one
// built while the previous one uploads) and PUTs each part to a presigned
// "package" URL that it asks the running stand-in for, one per part.
//
//   ORLANK_BENCH_TOKEN=<access token> orlank-bench-extract --source DIR --folder NAME
//                                     --base URL --agent ID [--temp DIR] [--manifest]
//                                     [--part-bytes N] [--put-origin URL]
//
// With --manifest the process first does what precedes an extract in the
// agent: it prepares the manifest of the whole source into the prepared-
// manifest cache (the page's scan) and runs the "manifest" step with that
// cache as the folder manifest runner's provider (the upload to a presigned "manifest"
// URL of the stand-in), then the extract; so its peak memory covers all three.
//
// --part-bytes sets the part size (the agent's is 1 GiB), so that a folder of
// a bench's size makes several parts. --put-origin sends every part to that
// origin ("http://host:port") in place of the presigned URL's own, with the
// URL's path and query kept: bench/link_bench.sh points the parts at the
// receiver across its emulated link, which keeps no data and checks no
// signature.
//
// --stop-after-mb N measures a stop instead: once the zip progress shows N
// MiB of the first part packed, the run is stopped (its context cancelled,
// as Orchestrator::Stop does when the account service stops it) and the time
// from that moment to Run's return is printed as "stop_ms=N packed_mb=N part_mb=N"
// (part_mb: the raw size of the part being packed).
//
// The token (a bearer token of the stand-in's demo user) comes from the
// environment so it is not shown in the process list. No instruction client:
// the flow's status PATCHes are left out, as they are not what is measured.
// Prints one line:
//   parts=N ms=N cpu_ms=N start_kb=N peak_kb=N [manifest_files=N scan_ms=N scan_peak_kb=N]
// (start_kb: resident memory before the flow; peak_kb: the process's peak;
// ms and cpu_ms: the extract alone; scan_peak_kb: the peak after the scan).
// Exits 1 when the flow fails.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "agent/extract_upload.h"
#include "agent/manifest.h"
#include "hub/manifest_cache.h"
#include "uploadurls/presign_provider.h"
#include "core/context.h"
#include "core/json.h"
#include "http/transport.h"
#include "progress/payload.h"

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

// The prepared-manifest cache as the work runner's provider, as the account
// service wires it.
class cacheProvider : public orlank::agent::ManifestProvider {
 public:
  explicit cacheProvider(orlank::hub::ManifestPreparer* p) : p_(p) {}
  std::optional<orlank::schema::ManifestPtr> GetPreparedManifest(const std::string& sourcePath,
                                                                 const std::string& tenantID) const override {
    return p_->GetPreparedManifest(sourcePath, tenantID);
  }
  void ManifestUploaded(const orlank::schema::ManifestPtr& m) override { p_->ManifestUploaded(m); }

 private:
  orlank::hub::ManifestPreparer* p_;
};

long long cpuMs(const rusage& ru) {
  auto ms = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, folder, base, agentID, tempDir, putOrigin;
  bool withManifest = false;
  long long partBytes = 0;
  long long stopAfterMB = 0;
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
    else if (a == "--manifest") withManifest = true;
    else if (a == "--part-bytes") partBytes = std::stoll(next());
    else if (a == "--put-origin") putOrigin = next();
    else if (a == "--stop-after-mb") stopAfterMB = std::stoll(next());
    else die("unknown argument " + a);
  }
  const char* token = std::getenv("ORLANK_BENCH_TOKEN");
  if (source.empty() || folder.empty() || base.empty() || agentID.empty() || token == nullptr) {
    die("usage: ORLANK_BENCH_TOKEN=... orlank-bench-extract --source DIR --folder NAME --base URL --agent ID "
        "[--temp DIR] [--manifest] [--part-bytes N] [--put-origin URL]");
  }
  const std::string bearer = std::string("Bearer ") + token;

  auto transport = std::make_shared<orlank::http::Transport>();
  std::atomic<int> parts{0}, manifestURLs{0};
  auto urls = std::make_shared<orlank::uploadurls::APIUploadURLProvider>(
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
        ++(type == "manifest" ? manifestURLs : parts);
        auto url = (*doc)["url"].get<std::string>();
        if (!putOrigin.empty()) {
          const auto host = url.find("://");
          const auto path = host == std::string::npos ? std::string::npos : url.find('/', host + 3);
          if (path == std::string::npos) return orlank::core::Fail("upload URL without a path");
          url = putOrigin + url.substr(path);
        }
        return url;
      });

  orlank::agent::ExtractOptions extractOpts;
  extractOpts.tempDir = tempDir;
  if (partBytes > 0) extractOpts.partBudget = partBytes;
  orlank::agent::ManifestOptions manifestOpts;
  manifestOpts.tempDir = tempDir;
  orlank::agent::FolderExtractPipeline extract(nullptr, urls, "bench-tenant", extractOpts);
  const auto run = orlank::core::WithCancel(orlank::core::Background());
  const orlank::core::ContextPtr runCtx = run.first;
  const orlank::core::CancelFunc stopRun = run.second;

  std::string manifestPart;
  orlank::hub::ManifestPreparer::Options mo;
  mo.activeTenantID = [](const orlank::core::ContextPtr&) -> orlank::core::Result<std::string> {
    return std::string("bench-tenant");
  };
  mo.intermediaryDepth = [] { return 0; };
  mo.windowContext = [] { return orlank::bridge::AppContext{}; };
  mo.emit = [](const orlank::core::ContextPtr&, const std::string&, std::vector<orlank::core::Json>) {};
  orlank::hub::ManifestPreparer preparer(mo);
  if (withManifest) {
    const auto s0 = std::chrono::steady_clock::now();
    auto stats = preparer.PrepareManifest(orlank::core::Background(), source);
    if (!stats) die("scan failed: " + stats.error().Message());
    const auto s1 = std::chrono::steady_clock::now();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    manifestPart = " manifest_files=" + std::to_string(stats->fileCount) + " scan_ms=" +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s1 - s0).count()) +
                   " scan_peak_kb=" + std::to_string(ru.ru_maxrss);
    orlank::agent::FolderManifestRunner manifest(nullptr, urls, std::make_shared<cacheProvider>(&preparer),
                                                 manifestOpts);
    (void)manifest.Run(runCtx, agentID, "bench-tenant", source, 0);
    if (manifestURLs.load() == 0) die("the manifest was not uploaded");
  }
  orlank::agent::Instruction in;
  in.action = "extract";
  in.extract = orlank::serviceapi::AgentExtract{folder, 0};

  if (stopAfterMB > 0) {
    // Zip progress arrives on the part-building task; the first event at or
    // past the mark stops the run there and then.
    std::atomic<bool> stopped{false};
    std::atomic<long long> stopAtNs{0}, packedMB{0}, partMB{0};
    orlank::progress::PackageEmitter() = [&](const orlank::core::ContextPtr&, const std::string&,
                                             const orlank::shellutil::EventArgs& args) {
      if (args.empty() || !args[0].is_object() || args[0].value("stage", "") != "zip") return;
      const long long bytes = args[0].value("bytes", 0LL);
      if (bytes < stopAfterMB * 1024 * 1024 || stopped.exchange(true)) return;
      packedMB = bytes >> 20;
      partMB = args[0].value("total", 0LL) >> 20;
      stopAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
      stopRun();
    };
    auto next = extract.Run(runCtx, agentID, source, in);
    const auto end = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!stopped.load()) die("the run ended before the stop mark");
    if (next) die("the stopped extract returned no error");
    std::printf("stop_ms=%.1f packed_mb=%lld part_mb=%lld error=\"%s\"\n", (end - stopAtNs.load()) / 1e6,
                packedMB.load(), partMB.load(), next.error().Message().c_str());
    return 0;
  }

  const long startKB = residentKB();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  auto next = extract.Run(runCtx, agentID, source, in);
  const auto t1 = std::chrono::steady_clock::now();
  if (!next) die("extract failed: " + next.error().Message());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf("parts=%d ms=%lld cpu_ms=%lld start_kb=%ld peak_kb=%ld%s\n", parts.load(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
              cpuMs(after) - cpuMs(before), startKB, after.ru_maxrss, manifestPart.c_str());
  return 0;
}
