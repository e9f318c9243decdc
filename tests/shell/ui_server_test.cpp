#include "shell/ui_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/json.h"

namespace orlank::shell {
namespace {

using namespace std::chrono_literals;
using core::Json;

const Asset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><div id=\"app\"></div>"},
    {"/assets/app-1.js", "text/javascript; charset=utf-8", "console.log(1)"},
};

// Collects the frames of one event stream read on a thread of its own.
class StreamReader {
 public:
  StreamReader(int port, httplib::Headers headers) {
    thread_ = std::thread([this, port, headers] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(10, 0);
      auto res = c.Get("/bridge/events", headers, [this](const char* data, size_t n) {
        std::lock_guard lk(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return !stop_;
      });
      std::lock_guard lk(mu_);
      status_ = res ? res->status : -1;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // Waits until the text holds `needle`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool WaitDone(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return done_; });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  int Status() {
    std::lock_guard lk(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int status_ = 0;
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class UIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.Bind("App", "GetAppVersion", [] { return std::string("1.5.4"); });
    registry.Bind("Service", "EnsureRegisteredNoCtx", [](std::string id) -> core::Result<Json> {
      if (id.empty()) return core::Fail("agent id is required");
      return Json{{"agent_id", id}};
    });
    UIServerOptions o;
    o.assets = kAssets;
    o.quit = [this] { ++quits; };
    o.openURL = [this](const std::string& url) -> core::Status {
      opened.push_back(url);
      return core::Ok();
    };
    server = std::make_unique<UIServer>(o, registry, bus);
    ASSERT_TRUE(server->Start());
    port = server->Port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override { server->Stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Headers bearer() { return {{"Authorization", "Bearer " + server->Token()}}; }

  // Signs in like the window does and returns the session cookie header.
  std::string sessionCookie() {
    auto res = client().Get("/?token=" + server->Token());
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    std::string set = res->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    // The cookie is a session value, never the launch token itself.
    EXPECT_EQ(set.find(server->Token()), std::string::npos);
    return set.substr(0, set.find(';'));
  }

  bridge::Registry registry;
  EventBus bus;
  std::unique_ptr<UIServer> server;
  int port = 0;
  std::atomic<int> quits{0};
  std::vector<std::string> opened;
};

const std::string kCall = R"({"object":"App","method":"GetAppVersion","args":[]})";

TEST_F(UIServerTest, AuthenticationPaths) {
  std::string cookie = sessionCookie();
  std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name;
    httplib::Headers headers;
    int want;
  };
  std::vector<Case> cases = {
      {"no credentials", {}, 401},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401},
      {"token with a suffix", {{"Authorization", "Bearer " + server->Token() + "x"}}, 401},
      {"basic scheme", {{"Authorization", "Basic " + server->Token()}}, 401},
      {"bearer token", bearer(), 200},
      {"cookie without the bridge header", {{"Cookie", cookie}}, 403},
      {"cookie with the bridge header", {{"Cookie", cookie}, {"X-Orlank-Bridge", "1"}}, 200},
      {"forged cookie", {{"Cookie", "orlank_session=abc"}, {"X-Orlank-Bridge", "1"}}, 401},
      {"token as cookie",
       {{"Cookie", "orlank_session=" + server->Token()}, {"X-Orlank-Bridge", "1"}},
       401},
      {"foreign host", {{"Authorization", "Bearer " + server->Token()}, {"Host", "evil.test:" + std::to_string(port)}}, 403},
      {"host on another port", {{"Authorization", "Bearer " + server->Token()}, {"Host", "127.0.0.1:1"}}, 403},
      {"localhost host", {{"Authorization", "Bearer " + server->Token()}, {"Host", "localhost:" + std::to_string(port)}}, 200},
      {"foreign origin", {{"Authorization", "Bearer " + server->Token()}, {"Origin", "http://evil.test"}}, 403},
      {"null origin", {{"Cookie", cookie}, {"X-Orlank-Bridge", "1"}, {"Origin", "null"}}, 403},
      {"own origin", {{"Cookie", cookie}, {"X-Orlank-Bridge", "1"}, {"Origin", own}}, 200},
  };
  for (const auto& c : cases) {
    auto res = client().Post("/bridge/call", c.headers, kCall, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.want) << c.name << ": " << res->body;
  }
  auto res = client().Get("/?token=wrong");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(res->get_header_value("Set-Cookie").empty());
  // A foreign Host is refused before the token is even looked at.
  res = client().Get("/?token=" + server->Token(), {{"Host", "evil.test"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(UIServerTest, CallsAnswerResultErrorAnd4xx) {
  struct Case {
    std::string body;
    int status;
    Json want;
  };
  std::vector<Case> cases = {
      {kCall, 200, Json{{"result", "1.5.4"}}},
      {R"({"object":"Service","method":"EnsureRegisteredNoCtx","args":["a1"]})", 200,
       Json{{"result", {{"agent_id", "a1"}}}}},
      {R"({"object":"Service","method":"EnsureRegisteredNoCtx","args":[""]})", 200,
       Json{{"error", "agent id is required"}}},
      {R"({"object":"Service","method":"EnsureRegisteredNoCtx","args":[7]})", 400,
       Json{{"error", "Service.EnsureRegisteredNoCtx: argument 1: type must be string, but is number"}}},
      {R"({"object":"Service","method":"Nope","args":[]})", 404,
       Json{{"error", "unknown method Service.Nope"}}},
      {R"({"object":"Window","method":"GetAppVersion"})", 404, Json{{"error", "unknown object Window"}}},
      {R"({"method":"GetAppVersion"})", 400,
       Json{{"error", R"(malformed call: want {"object", "method", "args"})"}}},
  };
  for (const auto& c : cases) {
    auto res = client().Post("/bridge/call", bearer(), c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(core::ParseJSON(res->body).value_or(Json()), c.want) << c.body;
  }
}

TEST_F(UIServerTest, UndecodableBodiesAnswer400AndTheServerGoesOn) {
  // 100,000 nested arrays would overflow the stack of whatever recursed over them.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepArgs =
      R"({"object":"App","method":"GetAppVersion","args":)" + deep + "}";
  struct Case {
    std::string path, body, want;
  };
  const Case cases[] = {
      // The decoder's complaint would quote the body.
      {"/bridge/call", R"({"code":"secret-code")", "malformed call: invalid JSON"},
      {"/bridge/call", deep, "malformed call: invalid JSON: nested deeper than 512 levels"},
      {"/bridge/call", deepArgs, "malformed call: invalid JSON: nested deeper than 512 levels"},
      {"/bridge/emit", R"({"name":"network:lost","args":)" + deep + "}",
       "malformed event: invalid JSON: nested deeper than 512 levels"},
      {"/bridge/window", deep, "malformed window request: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto res = client().Post(c.path, bearer(), c.body, "application/json");
    ASSERT_TRUE(res) << c.path << " " << c.want;
    EXPECT_EQ(res->status, 400) << c.path << " " << c.want;
    std::string got = core::ParseJSON(res->body).value_or(Json::object()).value("error", "");
    EXPECT_EQ(got, c.want);
  }
  auto res = client().Post("/bridge/call", bearer(), kCall, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(UIServerTest, BackendEventsReachEveryStream) {
  std::string cookie = sessionCookie();
  StreamReader a(port, bearer());
  StreamReader b(port, {{"Cookie", cookie}});  // EventSource sends only the cookie
  ASSERT_TRUE(a.WaitFor(": connected"));
  ASSERT_TRUE(b.WaitFor(": connected"));
  bus.Emit("agent:progress", {Json{{"stage", "upload"}, {"step", 2}, {"steps", 4}}});
  const std::string want =
      R"(data: {"name":"agent:progress","args":[{"stage":"upload","step":2,"steps":4}]})"
      "\n\n";
  EXPECT_TRUE(a.WaitFor(want)) << a.Text();
  EXPECT_TRUE(b.WaitFor(want)) << b.Text();
}

TEST_F(UIServerTest, PageEmissionReachesBackendListenersAndStreams) {
  std::promise<bridge::EventArgs> heard;
  bus.On("network:lost", [&](const bridge::EventArgs& args) { heard.set_value(args); });
  StreamReader page(port, bearer());
  ASSERT_TRUE(page.WaitFor(": connected"));
  auto res = client().Post("/bridge/emit", bearer(), R"({"name":"network:lost","args":[]})",
                           "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  auto f = heard.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().empty());
  EXPECT_TRUE(page.WaitFor(R"(data: {"name":"network:lost","args":[]})"));

  res = client().Post("/bridge/emit", bearer(), R"({"args":[]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(UIServerTest, EventStreamNeedsCredentialsAndEndsWhenServerStops) {
  StreamReader refused(port, {});
  ASSERT_TRUE(refused.WaitDone());
  EXPECT_EQ(refused.Status(), 401);

  StreamReader open(port, bearer());
  ASSERT_TRUE(open.WaitFor(": connected"));
  server->Stop();
  EXPECT_TRUE(open.WaitDone());
}

TEST_F(UIServerTest, PingKeepsAnIdleStreamAlive) {
  server->Stop();
  UIServerOptions o;
  o.eventStreamPing = 20ms;
  server = std::make_unique<UIServer>(o, registry, bus);
  ASSERT_TRUE(server->Start());
  port = server->Port();
  StreamReader s(port, bearer());
  EXPECT_TRUE(s.WaitFor(": ping\n\n"));
}

TEST_F(UIServerTest, WindowOperations) {
  auto post = [&](const std::string& body) {
    return client().Post("/bridge/window", bearer(), body, "application/json");
  };
  auto res = post(R"({"op":"quit"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(quits.load(), 1);
  res = post(R"({"op":"openURL","url":"https://login.example.test/wg/authorize"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(opened, std::vector<std::string>{"https://login.example.test/wg/authorize"});
  res = post(R"({"op":"resize"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(UIServerTest, ServesEmbeddedPage) {
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("id=\"app\""), std::string::npos);
  res = client().Get("/assets/app-1.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "console.log(1)");
  res = client().Get("/assets/missing.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(UIServerTest, InfoFileIsPrivateAndComplete) {
  auto tmp = core::CreateTemp("", "orlank-ui-info-*");
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Close());
  ASSERT_TRUE(core::RemoveFile(tmp->path));
  const std::string dir = tmp->path;
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  std::string path = dir + "/ui.json";
  ASSERT_TRUE(server->WriteInfoFile(path));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
  auto j = core::ParseJSON(core::ReadFile(path).value_or(""));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ((*j)["token"], server->Token());
  EXPECT_EQ((*j)["pid"], static_cast<int64_t>(getpid()));
  (void)core::RemoveAll(dir);
}

TEST(Secrets, ConstantTimeComparisonAndRandomTokens) {
  EXPECT_TRUE(SecretEqual("abc", "abc"));
  EXPECT_FALSE(SecretEqual("abc", "abd"));
  EXPECT_FALSE(SecretEqual("abc", "abcd"));
  EXPECT_FALSE(SecretEqual("", "a"));
  std::string a = RandomHex(32), b = RandomHex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orlank::shell
