// Request overhead of the service client on loopback.
//
//   bench_http_overhead serve              serves GET /api/cme/agents/a1 with a
//                                          small JSON instruction; prints its URL
//   bench_http_overhead client URL N       N sequential GetAgentInstruction calls;
//                                          prints requests per second
//
// bench/http_overhead.sh runs both and plain curl against the same server.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "serviceapi/client.h"
#include "platform/credential_store.h"

using namespace orlank;

namespace {

int serve() {
  httplib::Server srv;
  srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"action":"wait","wait_info":{"manifest_building":false,"manifest_processing":true},)"
                    R"("intermediary_depth":0})",
                    "application/json");
  });
  // Without these the server, not the clients, sets the pace: Nagle's delay
  // on its split header/body writes, and a reconnect every fifth request.
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1'000'000);
  int port = srv.bind_to_any_port("127.0.0.1");
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
  return 0;
}

int client(const std::string& url, int n) {
  auto c = serviceapi::Client::New({serviceapi::WithBaseURL(url),
                                    serviceapi::WithCredentialStore(platform::NewMemoryCredentialStore())});
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().Message().c_str());
    return 1;
  }
  auto ctx = core::Background();
  (*c)->SetAccessToken("bench-token");
  // One warm-up request opens the connection, as curl's first transfer does.
  (void)(*c)->GetAgentInstruction(ctx, "a1");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = (*c)->GetAgentInstruction(ctx, "a1");
    if (!r || r->bodyErr || r->status != 200) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.1f\n", n / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "client" && argc == 4) return client(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s serve | client URL N\n", argv[0]);
  return 2;
}
