// Shared fixture of the stand-in's tests: a server on an ephemeral port and a
// plain HTTP client speaking to it the way the agent does.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "devservice/server.h"

namespace orlank::devservice::testing {

// A config with short lifetimes suited to tests.
Config TestConfig();

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWith(TestConfig()); }
  void StartWith(Config cfg);

  httplib::Client Client() const;
  // "Basic …" for the configured client.
  std::string BasicAuth(const std::string& secret = "") const;
  httplib::Headers Bearer(const std::string& token) const;
  // POST /wg/token with a form body and the client's Basic header.
  httplib::Result TokenRequest(const std::string& form, const std::string& secret = "") const;
  // Signs in the first user and returns an access token.
  std::string AccessToken();
  // Registers an agent and returns its id.
  std::string RegisterAgent(const std::string& token);
  core::Json ParseBody(const httplib::Result& r) const;

  std::unique_ptr<Server> srv_;
};

}  // namespace orlank::devservice::testing
