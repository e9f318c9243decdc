// What the tests that run the agent binary share: the binary as a child
// process with its output in a file, the page's side of the bridge (calls and
// the event stream), and a fixture with the stand-in service and a private
// environment (settings, logs and credentials in the test's folder).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"
#include "devservice/server.h"

extern char** environ;

namespace orlank::integration {

using namespace std::chrono_literals;

// Reproducible file contents for a source tree.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Writes a source file, making its folders first (use in ASSERT_NO_FATAL_FAILURE).
inline void WriteSourceFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(core::MkdirAll(path.substr(0, path.rfind('/')), 0755)) << path;
  ASSERT_TRUE(core::WriteFile(path, content, 0644)) << path;
}

// One run of the agent binary with its output in a file.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& logPath, std::string bin = ORLANK_AGENT_BINARY) {
    std::vector<char*> argv;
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
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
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
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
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
  Bridge(const std::string& url, std::string token) : token_(std::move(token)) {
    auto u = core::ParseURL(url);
    host_ = u->Hostname();
    port_ = std::stoi(u->Port());
  }
  ~Bridge() { StopEvents(); }

  core::Json Call(const std::string& method, core::Json args = core::Json::array()) {
    return CallOn("Service", method, std::move(args));
  }
  core::Json CallOn(const std::string& object, const std::string& method, core::Json args = core::Json::array()) {
    httplib::Client cli(host_, port_);
    cli.set_read_timeout(60s);
    core::Json body{{"object", object}, {"method", method}, {"args", std::move(args)}};
    auto r = cli.Post("/bridge/call", {{"Authorization", "Bearer " + token_}}, core::Marshal(body),
                      "application/json");
    if (!r) return core::Json{{"transport", httplib::to_string(r.error())}};
    auto j = core::ParseJSON(r->body);
    return j ? *j : core::Json{{"status", r->status}, {"body", r->body}};
  }

  void Window(const core::Json& op) {
    httplib::Client cli(host_, port_);
    (void)cli.Post("/bridge/window", {{"Authorization", "Bearer " + token_}}, core::Marshal(op),
                   "application/json");
  }

  void StartEvents() {
    events_ = std::thread([this] {
      httplib::Client cli(host_, port_);
      cli.set_read_timeout(120s);
      std::string buf;
      (void)cli.Get("/bridge/events", {{"Authorization", "Bearer " + token_}},
                    [&](const char* data, size_t n) {
                      buf.append(data, n);
                      for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
                        std::string block = buf.substr(0, end);
                        buf.erase(0, end + 2);
                        for (const auto& line : core::Split(block, "\n")) {
                          if (!core::HasPrefix(line, "data: ")) continue;
                          if (auto j = core::ParseJSON(line.substr(6)); j) {
                            std::lock_guard lk(mu_);
                            names_.push_back((*j)["name"].get<std::string>());
                            args_.push_back(j->contains("args") && !(*j)["args"].empty() ? (*j)["args"][0]
                                                                                         : core::Json());
                            cv_.notify_all();
                          }
                        }
                      }
                      std::lock_guard lk(mu_);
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
  // The arguments of the events of this name so far, in order.
  std::vector<core::Json> Events(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<core::Json> out;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) out.push_back(args_[i]);
    }
    return out;
  }
  bool WaitForEvent(const std::string& name, std::chrono::milliseconds limit) {
    return WaitForEventCount(name, 1, limit);
  }
  // Until the event has come at least n times in all.
  bool WaitForEventCount(const std::string& name, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return static_cast<size_t>(std::count(names_.begin(), names_.end(), name)) >= n;
    });
  }
  size_t EventCount(const std::string& name) {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  std::string host_;
  int port_ = 0;
  std::string token_;
  std::thread events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<core::Json> args_;  // each event's argument (null without one)
  bool stop_ = false;
};

// Calls f every 20 ms until it returns true or `limit` has passed; its last answer.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A test folder, the stand-in service and the agent's environment.
class BinaryTest : public ::testing::Test {
 protected:
  virtual devservice::Config Config() { return devservice::Config::Demo(); }
  // The demo service approving and signing in by itself, its demo tenant
  // migrating the folder at sourcePath.
  static devservice::Config DemoWithSource(const std::string& sourcePath) {
    auto c = devservice::Config::Demo();
    c.autoApprove = true;
    c.autoSignIn = true;
    for (auto& t : c.tenants) {
      if (t.id == "tenant-demo") t.sourcePath = sourcePath;
    }
    return c;
  }
  // DemoWithSource, with the stand-in answering an upload at once instead of
  // taking its processing time first.
  static devservice::Config PromptDemoWithSource(const std::string& sourcePath) {
    auto c = DemoWithSource(sourcePath);
    c.processingTime = std::chrono::milliseconds(0);
    return c;
  }
  // The demo tenant's part of the stand-in's state; null when it has none.
  core::Json tenantState() {
    const core::Json state = srv_->State();
    for (const auto& t : state["tenants"]) {
      if (t["id"] == "tenant-demo") return t;
    }
    return {};
  }
  void SetUp() override {
    std::string tmpl = core::TempDir() + "/orlank-binary-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto srv = devservice::Server::Start(Config());
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);

    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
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
  // Starts the binary headless and waits for its UI info file; the bridge
  // then talks to it. Fails the test when the agent does not come up.
  std::unique_ptr<AgentProcess> launch(std::unique_ptr<Bridge>* bridge) {
    std::string info = dir_ + "/ui-info.json";
    auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--headless", "--ui-info-file=" + info}, env_,
                                                dir_ + "/agent.log", binary_);
    EXPECT_TRUE(agent->started());
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto data = core::ReadFile(info); data) {
        if (auto j = core::ParseJSON(*data); j && j->contains("token")) {
          *bridge = std::make_unique<Bridge>((*j)["url"].get<std::string>(), (*j)["token"].get<std::string>());
          return agent;
        }
      }
      if (agent->Wait(0ms).has_value()) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the agent did not come up; see " << dir_ << "/agent.log";
    return agent;
  }
  // Quits the agent through the bridge (terminating it if it hangs); its exit status.
  std::optional<int> quit(AgentProcess& agent, Bridge& bridge) {
    bridge.Window(core::Json{{"op", "quit"}});
    auto exit = agent.Wait(30s);
    if (!exit) {
      agent.Terminate();
      exit = agent.Wait(10s);
    }
    bridge.StopEvents();
    return exit;
  }

  // Signs the first user in the way the desktop does (the stand-in plays the
  // browser; the deep link comes back through a second launch) and registers
  // the agent; returns the registration answer (null after a failed assertion,
  // which the caller sees through ASSERT_NO_FATAL_FAILURE).
  core::Json signInAndRegister(Bridge& bridge) {
    core::Json out;
    signInAndRegisterInto(bridge, out);
    return out;
  }

  // What the page does once the user has confirmed the source folder: the
  // manifest prepared and the run started. Returns the preparation's
  // statistics (null after a failed assertion, which the caller sees through
  // ASSERT_NO_FATAL_FAILURE).
  core::Json prepareAndStart(Bridge& bridge, const std::string& source) {
    core::Json out;
    prepareAndStartInto(bridge, source, out);
    return out;
  }

  void TearDown() override {
    if (srv_) srv_->Stop();
    if (!dir_.empty() && !HasFailure()) (void)core::RemoveAll(dir_);
  }

  std::string dir_;
  std::unique_ptr<devservice::Server> srv_;

 private:
  void signInAndRegisterInto(Bridge& bridge, core::Json& out) {
    const size_t saved = bridge.EventCount("auth:current_user_saved");
    core::Json login = bridge.Call("StartPKCELoginNoCtx");
    ASSERT_TRUE(login.contains("result")) << login.dump();
    auto link = srv_->CompleteSignIn(login["result"].get<std::string>());
    ASSERT_TRUE(link.has_value()) << link.error().Message();
    AgentProcess second({*link}, env_, dir_ + "/second.log", binary_);
    ASSERT_TRUE(second.Wait(30s).has_value());
    ASSERT_TRUE(bridge.WaitForEventCount("auth:current_user_saved", saved + 1, 30s));
    core::Json reg = bridge.Call("EnsureRegisteredNoCtx");
    ASSERT_TRUE(reg.contains("result")) << reg.dump();
    out = reg["result"];
  }

  // As the page does once the user has picked the folder: the path stored
  // in the settings (where the poll's work finds it after a run has ended),
  // the manifest prepared, the run started.
  void prepareAndStartInto(Bridge& bridge, const std::string& source, core::Json& out) {
    ASSERT_EQ(bridge.CallOn("App", "SetStoredSourcePath", core::Json::array({source})),
              (core::Json{{"result", nullptr}}));
    core::Json stats = bridge.Call("PrepareManifestNoCtx", core::Json::array({source}));
    ASSERT_TRUE(stats.contains("result")) << stats.dump();
    core::Json started = bridge.Call("StartOrchestratorNoCtx", core::Json::array({source}));
    ASSERT_EQ(started, (core::Json{{"result", nullptr}})) << started.dump();
    out = stats["result"];
  }

 protected:
  std::vector<std::string> env_;
  // The executable launch() runs: the product binary unless a test needs the
  // test build with its seams.
  std::string binary_ = ORLANK_AGENT_BINARY;
};

}  // namespace orlank::integration
