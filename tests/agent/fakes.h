// Test doubles for the work runner: a scripted service (instructions and
// status updates), a scripted upload-URL provider, a presigned storage that
// answers scripted statuses, a clock that records waits, and recorders for
// the package's events and log lines.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backoff.h"
#include "agent/events.h"
#include "agent/instruction_client.h"
#include "uploadurls/presign_provider.h"
#include "core/json.h"
#include "http/status.h"
#include "logging/logger.h"
#include "progress/payload.h"

namespace orlank::agent::testing {

inline Instruction instr(std::string action, std::string extractID = "", int64_t files = 0) {
  Instruction in;
  in.action = std::move(action);
  if (!extractID.empty()) in.extract = serviceapi::AgentExtract{std::move(extractID), files};
  return in;
}

// The service's side: GET answers come from a queue (an empty queue answers
// "wait"); PATCH answers too (empty: no instruction). Thread-safe.
class FakeService : public InstructionClient {
 public:
  InstructionResult GetAgentInstruction(const core::ContextPtr&, const std::string& agentID) override {
    std::lock_guard lk(mu_);
    gets.push_back(agentID);
    if (getAnswers.empty()) return InstructionResult{instr("wait")};
    auto r = getAnswers.front();
    getAnswers.pop_front();
    return r;
  }
  InstructionResult PatchAgent(const core::ContextPtr&, const std::string&,
                               const serviceapi::PatchAgentRequest& req) override {
    std::lock_guard lk(mu_);
    patches.push_back(req);
    if (patchAnswers.empty()) return {};
    auto r = patchAnswers.front();
    patchAnswers.pop_front();
    return r;
  }
  std::vector<serviceapi::PatchAgentRequest> Patches() {
    std::lock_guard lk(mu_);
    return patches;
  }
  std::vector<std::string> PatchStatuses() {
    std::vector<std::string> out;
    for (const auto& p : Patches()) out.push_back(p.status);
    return out;
  }

  std::mutex mu_;
  std::deque<InstructionResult> getAnswers;
  std::deque<InstructionResult> patchAnswers;
  std::vector<std::string> gets;
  std::vector<serviceapi::PatchAgentRequest> patches;
};

// Hands out the given URLs in order (the last one again when they run out),
// or the given error. Records each request. Thread-safe.
class FakeURLs : public uploadurls::UploadURLProvider {
 public:
  core::Result<std::string> GetURL(const core::ContextPtr&, const std::string& fileName,
                                   const std::string& uploadType) override {
    std::lock_guard lk(mu_);
    requests.push_back({fileName, uploadType});
    if (err) return core::Fail(*err);
    if (urls.empty()) return std::string();
    std::string u = urls.front();
    if (urls.size() > 1) urls.pop_front();
    return u;
  }
  size_t Requests() {
    std::lock_guard lk(mu_);
    return requests.size();
  }

  std::mutex mu_;
  std::deque<std::string> urls;
  std::optional<core::Error> err;
  std::vector<std::pair<std::string, std::string>> requests;
};

// Records the waits asked for and returns at once, as if each had passed
// (nothing when the context is already done).
class RecordingClock {
 public:
  SleepFunc Func() {
    return [this](const core::ContextPtr& ctx, core::Duration d) {
      std::lock_guard lk(mu_);
      waits.push_back(d);
      if (onWait) onWait();
      if (ctx && ctx->Done()) return core::Duration::zero();
      return d;
    };
  }
  std::vector<core::Duration> Waits() {
    std::lock_guard lk(mu_);
    return waits;
  }
  std::mutex mu_;
  std::vector<core::Duration> waits;
  std::function<void()> onWait;
};

struct Event {
  std::string name;
  core::Json arg;
};

// Installs itself as the package's event emitter and the progress emitter,
// and as the default logger, for the life of the test. Events pass through
// the guarded emission first, so events on a done context are not seen.
class Capture {
 public:
  Capture() : sink_(std::make_shared<LineSink>()) {
    auto rec = [this](const core::ContextPtr&, const std::string& name, const shellutil::EventArgs& args) {
      std::lock_guard lk(mu_);
      events_.push_back({name, args.empty() ? core::Json() : args.front()});
    };
    oldAgent_ = SetEventEmitter(rec);
    oldProgress_ = progress::PackageEmitter();
    progress::PackageEmitter() = rec;
    oldLogger_ = logging::Default();
    logging::SetDefault(logging::Logger(std::make_shared<logging::TextHandler>(sink_)));
  }
  ~Capture() {
    SetEventEmitter(oldAgent_);
    progress::PackageEmitter() = oldProgress_;
    logging::SetDefault(oldLogger_);
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> Named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  size_t LinesWith(const std::string& text) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Everything the window or a log reader could see, as one text.
  std::string Everything() {
    std::string s;
    for (const auto& e : Events()) s += e.name + " " + e.arg.dump() + "\n";
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  struct LineSink : logging::Sink {
    void Write(std::string_view line) override {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<LineSink> sink_;
  std::mutex mu_;
  std::vector<Event> events_;
  shellutil::Emitter oldAgent_, oldProgress_;
  logging::Logger oldLogger_;
};

// A presigned storage that answers PUTs with scripted statuses (200 once
// the script is used up) and keeps what arrived.
class ScriptedStorage {
 public:
  struct Put {
    std::string path;
    std::string query;
    std::string body;
    std::string contentType;
  };
  struct Answer {
    Answer(int s = 200, std::string b = {}) : status(s), body(std::move(b)) {}  // NOLINT: {503} reads well
    int status;
    std::string body;
  };

  ScriptedStorage() {
    srv_.Put(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        std::string q;
        for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
        puts_.push_back({req.path, q, req.body, req.get_header_value("Content-Type")});
        if (!script_.empty()) {
          a = script_.front();
          script_.pop_front();
        }
      }
      res.status = a.status;
      res.set_header("Server", "scripted");
      res.set_content(a.body, "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop before the loop runs would be lost (and the join would hang).
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedStorage() {
    srv_.stop();
    thread_.join();
  }
  void Script(std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // A URL for the object at path, carrying a signature in its query.
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path +
           "?X-Amz-Signature=" + std::string(kSignature) + "&X-Amz-Expires=900";
  }
  std::vector<Put> Puts() {
    std::lock_guard lk(mu_);
    return puts_;
  }
  static constexpr std::string_view kSignature = "5ecret5ignature0fthe0bject";

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Put> puts_;
};

// Counts the saves of the skipped register ("skipped.json" renamed into
// place) in <appData>/OrlankFileMigration from its construction on.
class RegisterSaves {
 public:
  explicit RegisterSaves(const std::string& appData) {
    const std::string dir = appData + "/OrlankFileMigration";
    std::filesystem::create_directories(dir);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~RegisterSaves() { ::close(fd_); }
  RegisterSaves(const RegisterSaves&) = delete;
  RegisterSaves& operator=(const RegisterSaves&) = delete;
  // Saves seen since the last call.
  size_t Take() {
    size_t n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) return n;
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && std::string(ev->name) == "skipped.json") ++n;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace orlank::agent::testing
