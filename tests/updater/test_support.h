// Shared pieces of the update checker tests: a recorder of emitted events and
// a capture of the plain logger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "logging/logger.h"
#include "updater/updater.h"

namespace orlank::updater::testing {

class EventRecorder {
 public:
  EventHandler Handler() {
    return [this](const std::string& name, const core::Json& payload) {
      {
        std::lock_guard lk(mu_);
        events_.emplace_back(name, payload);
      }
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, core::Json>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until n events arrived; the limit only guards a broken run.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, core::Json>> events_;
};

class LogCapture : public logging::Sink {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    logging::SetPlainOutput(c, "");
    return c;
  }
  static void Uninstall() { logging::SetPlainOutput(nullptr, ""); }
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    all_ += line;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

}  // namespace orlank::updater::testing
