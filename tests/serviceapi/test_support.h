// Shared helpers of the client tests: a credential store that counts what it
// is asked to do, a capture of the plain logger, and scoped environment.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/credential_store.h"
#include "testutil/scoped_env.h"

namespace orlank::serviceapi::testing {

class CountingStore : public platform::CredentialStore {
 public:
  core::Result<std::string> Load(std::string_view s, std::string_view a) override {
    ++loads;
    return inner_->Load(s, a);
  }
  core::Status Save(std::string_view s, std::string_view a, std::string_view secret) override {
    ++saves;
    return inner_->Save(s, a, secret);
  }
  core::Status Delete(std::string_view s, std::string_view a) override {
    ++deletes;
    return inner_->Delete(s, a);
  }
  std::string_view Kind() const override { return "memory"; }

  // The refresh token entry, or nullopt.
  std::optional<std::string> Token() {
    auto t = inner_->Load("OrlankFileMigration", "refresh_token");
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }
  void Put(const std::string& token) { (void)inner_->Save("OrlankFileMigration", "refresh_token", token); }

  std::atomic<int> loads{0}, saves{0}, deletes{0};

 private:
  std::shared_ptr<platform::CredentialStore> inner_ = platform::NewMemoryCredentialStore();
};

// Collects every plain-logger line while alive.
class LogCapture : public logging::Sink {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    logging::SetPlainOutput(c, "");
    return c;
  }
  ~LogCapture() override = default;
  static void Uninstall() { logging::SetPlainOutput(nullptr, ""); }
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using testutil::ScopedEnv;

}  // namespace orlank::serviceapi::testing
