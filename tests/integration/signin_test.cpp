// The whole browser sign-in the way the desktop does it: the real binary in
// headless mode, the page's StartPKCELoginNoCtx through the bridge, the
// stand-in's login and authorize pages followed by a plain HTTP client, and
// the resulting deep link handed to the running instance by a second launch.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"
#include "devservice/server.h"

// Spawns the agent as a child process, drives it over HTTP and checks that a login approved
// outside it reaches it through another launch. The fixture prepares a temporary folder, a local
// server and one environment that both launches share. The test waits for the UI info file, since
// the address and token in it are needed to build a Bridge. Calls then run on the test thread,
// while a second thread reads the event stream and records event names under a mutex. That reader
// starts before the login, so the closing event is recorded whenever it comes.
extern char** environ;

namespace orlank {
namespace {

using namespace std::chrono_literals;

// One run of the agent binary with its output in a file.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& logPath) {
    // argv and envp hold bare pointers into bin, a and e, so these local copies must stay alive
    // and unchanged until posix_spawn returns. Both arrays end with a null pointer, as the call
    // requires.
    std::vector<char*> argv;
    std::string bin = ORLANK_AGENT_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Descriptor 2 is duplicated from 1, so this must follow the action that opens the log as 1.
    // Both streams then share one file offset.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn returns an error number and may leave the pid undefined on failure, so -1 marks
    // "not started" for started(), Terminate() and the destructor.
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    // A pid that was already reaped may belong to another process by now, so the signal goes out
    // only while no status is recorded. The waitpid after it keeps a zombie from staying behind.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The exit status once the process has ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // A child can be reaped only once, so the status is kept and later calls return it without
    // asking the system again.
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A signal death is reported the way a shell does: SIGTERM (15) gives 143, which cannot be
        // taken for a normal exit with 0.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // The deadline is checked after the poll, so even a limit of 0 ms looks at the process once.
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  void Terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The page's side of the bridge: calls and the event stream.
class Bridge {
 public:
  // Needs a valid URL with an explicit numeric port: the parse result is used unchecked, and
  // std::stoi throws on an empty port.
  Bridge(const std::string& url, std::string token) : token_(std::move(token)) {
    auto u = core::ParseURL(url);
    host_ = u->Hostname();
    port_ = std::stoi(u->Port());
  }
  ~Bridge() { StopEvents(); }

  core::Json Call(const std::string& method, core::Json args = core::Json::array()) {
    httplib::Client cli(host_, port_);
    cli.set_read_timeout(60s);
    core::Json body{{"object", "Service"}, {"method", method}, {"args", std::move(args)}};
    auto r = cli.Post("/bridge/call", {{"Authorization", "Bearer " + token_}}, core::Marshal(body),
                      "application/json");
    // Failures come back as JSON under other keys than "result", so a caller's comparison fails
    // and prints the cause.
    if (!r) return core::Json{{"transport", httplib::to_string(r.error())}};
    auto j = core::ParseJSON(r->body);
    return j ? *j : core::Json{{"status", r->status}, {"body", r->body}};
  }

  void Window(const core::Json& op) {
    httplib::Client cli(host_, port_);
    (void)cli.Post("/bridge/window", {{"Authorization", "Bearer " + token_}}, core::Marshal(op),
                   "application/json");
  }

  // Call it once per Bridge: assigning to a std::thread that is still joinable ends the program.
  void StartEvents() {
    events_ = std::thread([this] {
      httplib::Client cli(host_, port_);
      cli.set_read_timeout(120s);
      std::string buf;
      (void)cli.Get("/bridge/events", {{"Authorization", "Bearer " + token_}},
                    [&](const char* data, size_t n) {
                      buf.append(data, n);
                      // A chunk may hold several events or end inside one. Complete blocks end
                      // with a blank line and are taken off the front; with "data: {...}\n\nda"
                      // the trailing "da" stays in buf until the next chunk completes it.
                      for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
                        std::string block = buf.substr(0, end);
                        buf.erase(0, end + 2);
                        for (const auto& line : core::Split(block, "\n")) {
                          if (!core::HasPrefix(line, "data: ")) continue;
                          if (auto j = core::ParseJSON(line.substr(6)); j) {
                            std::lock_guard lk(mu_);
                            names_.push_back((*j)["name"].get<std::string>());
                            cv_.notify_all();
                          }
                        }
                      }
                      std::lock_guard lk(mu_);
                      // Returning false makes the client drop the stream. The flag is looked at
                      // only when data arrives, so StopEvents() returns after the next chunk, the
                      // end of the stream or the read timeout.
                      return !stop_;
                    });
    });
  }
  void StopEvents() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    if (events_.joinable()) events_.join();
  }
  bool WaitForEvent(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // Names are never removed, so an event that came before this call counts too, and a second
    // wait for the same name returns at once.
    return cv_.wait_for(lk, limit, [&] {
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    });
  }

 private:
  std::string host_;
  int port_ = 0;
  std::string token_;
  std::thread events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  bool stop_ = false;
};

std::string htmlUnescape(std::string s) { return std::regex_replace(s, std::regex("&amp;"), "&"); }

class SignInThroughTheBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = core::TempDir() + "/orlank-signin-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto srv = devservice::Server::Start(devservice::Config::Demo());
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);

    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      // Settings from the developer's own shell must not leak into the run, and AppData is set
      // again below, so keeping it here would leave two entries.
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "AppData" ||
          core::HasPrefix(key, "ORLANK_")) {
        continue;
      }
      env_.push_back(kv);
    }
    env_.push_back("ORLANK_BASE_URL=" + srv_->BaseURL());
    env_.push_back("ORLANK_CLIENT_SECRET=" + std::string(devservice::kDemoClientSecret));
    env_.push_back("ORLANK_CREDENTIAL_STORE=memory");
    env_.push_back("ORLANK_LOG_DIR=" + dir_ + "/logs");
    env_.push_back("AppData=" + dir_);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    // A failed test keeps its folder, because the failure messages point to the logs in it.
    if (!dir_.empty() && !HasFailure()) (void)core::RemoveAll(dir_);
  }

  std::string dir_;
  std::unique_ptr<devservice::Server> srv_;
  std::vector<std::string> env_;
};

TEST_F(SignInThroughTheBinary, DeepLinkFromASecondLaunchCompletesTheSignIn) {
  std::string info = dir_ + "/ui-info.json";
  std::string log = dir_ + "/agent.log";
  AgentProcess agent({"--headless", "--ui-info-file=" + info}, env_, log);
  ASSERT_TRUE(agent.started());

  core::Json ui;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto data = core::ReadFile(info); data) {
      // The file may be seen before it is fully written, so only parsed JSON with a token ends the
      // loop.
      if (auto j = core::ParseJSON(*data); j && j->contains("token")) {
        ui = *j;
        break;
      }
    }
    // Fails at once if the agent has died, instead of polling for the full 60 s.
    ASSERT_FALSE(agent.Wait(0ms).has_value()) << "the agent ended early; see " << log;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ui.contains("url")) << "no UI info file; see " << log;

  Bridge bridge(ui["url"].get<std::string>(), ui["token"].get<std::string>());
  bridge.StartEvents();
  ASSERT_EQ(bridge.Call("CheckLoginStatusNoCtx"), (core::Json{{"result", false}}));

  // The page asks for the login URL and the browser opens it.
  core::Json started = bridge.Call("StartPKCELoginNoCtx");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  std::string loginURL = started["result"].get<std::string>();
  ASSERT_TRUE(core::HasPrefix(loginURL, srv_->BaseURL() + "/#/login?redirect_url=")) << loginURL;

  httplib::Client browser(srv_->config().host, srv_->Port());
  auto page = browser.Get("/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  // The web application reads the authorize URL from its route.
  auto login = core::ParseURL(loginURL);
  ASSERT_TRUE(login.has_value());
  // The query sits behind the '#', so it is part of the fragment: "/login?redirect_url=..." is cut
  // after its '?' and then parsed as a query.
  std::string route = login->fragment;
  std::string authorizeURL = core::ParseQuery(route.substr(route.find('?') + 1)).Get("redirect_url");
  auto authorize = core::ParseURL(authorizeURL);
  ASSERT_TRUE(authorize.has_value()) << authorizeURL;
  ASSERT_EQ(authorize->path, "/wg/authorize");

  core::Json creds{{"email", "demo@orlank.example"}, {"password", "demo"}, {"redirect_url", authorizeURL}};
  auto signedIn = browser.Post("/web/login", core::Marshal(creds), "application/json");
  ASSERT_TRUE(signedIn);
  ASSERT_EQ(signedIn->status, 200) << signedIn->body;
  std::string cookie = signedIn->get_header_value("Set-Cookie");
  // Only the name=value pair goes back to the server: "a=b; Path=/" becomes "a=b".
  cookie = cookie.substr(0, cookie.find(';'));

  std::string authorizePath = authorize->path + "?" + authorize->rawQuery;
  auto approval = browser.Get(authorizePath, {{"Cookie", cookie}});
  ASSERT_TRUE(approval);
  ASSERT_EQ(approval->status, 200) << approval->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(approval->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")));
  // The form repeats the parameters of the authorize request and adds the decision and the token
  // read from the approval page.
  core::Values form = authorize->Query();
  form.Set("decision", "approve");
  form.Set("csrf", m[1]);
  auto approved = browser.Post("/wg/authorize", {{"Cookie", cookie}}, form.Encode(),
                               "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->status, 200) << approved->body;
  ASSERT_TRUE(std::regex_search(approved->body, m, std::regex("id=\"deep-link\" href=\"([^\"]+)\"")));
  // The link was cut out of an HTML attribute, where '&' is written "&amp;"; without this its
  // parameters would be split wrongly.
  std::string deepLink = htmlUnescape(m[1]);
  ASSERT_TRUE(core::HasPrefix(deepLink, "orlank-file-migration-agent://auth-response?")) << deepLink;

  // The system starts a second process for the link; it hands the link over and ends.
  AgentProcess second({deepLink}, env_, dir_ + "/second.log");
  ASSERT_TRUE(second.started());
  auto rc = second.Wait(30s);
  ASSERT_TRUE(rc.has_value()) << "the second launch did not end";
  EXPECT_EQ(*rc, 0);

  EXPECT_TRUE(bridge.WaitForEvent("auth:current_user_saved", 30s)) << "see " << log;
  EXPECT_EQ(bridge.Call("CheckLoginStatusNoCtx"), (core::Json{{"result", true}}));
  core::Json tenant = bridge.Call("GetActiveTenantIDNoCtx");
  EXPECT_EQ(tenant, (core::Json{{"result", "tenant-demo"}}));

  bridge.Window(core::Json{{"op", "quit"}});
  auto exit = agent.Wait(30s);
  if (!exit) {
    // A hung agent gets SIGTERM so that the test can finish; if the signal kills it, the status
    // 143 still fails the check for 0 below.
    agent.Terminate();
    exit = agent.Wait(10s);
  }
  // Comes after the agent's exit, which closes the event stream and lets the reader thread be
  // joined promptly.
  bridge.StopEvents();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
}

}  // namespace
}  // namespace orlank
