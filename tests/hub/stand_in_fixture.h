// The account service against the in-process stand-in service, set up the
// same way by every test that needs both: a private folder for the settings
// and logs, the stand-in, a client signed in as one of its users (or not),
// the service, and the window context recorded the way the App records it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hub/service.h"
#include "core/context.h"
#include "core/fs.h"
#include "devservice/server.h"
#include "platform/credential_store.h"

namespace orlank::hub::testing {

class StandInServiceTest : public ::testing::Test {
 protected:
  // Makes the private folder (its name starts with prefix) and points
  // AppData and ORLANK_LOG_DIR into it.
  void makeDir(const std::string& prefix) {
    std::string tmpl = core::TempDir() + "/" + prefix + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("AppData", dir_.c_str(), 1);
    ::setenv("ORLANK_LOG_DIR", (dir_ + "/logs").c_str(), 1);
  }

  void startServer(devservice::Config cfg) {
    auto srv = devservice::Server::Start(std::move(cfg));
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);
  }

  // A client of the stand-in (or of baseURL) with a credential store of its
  // own, kept in creds_.
  std::shared_ptr<serviceapi::Client> newClient(std::string baseURL = "") {
    creds_ = platform::NewMemoryCredentialStore();
    auto c = serviceapi::Client::New({serviceapi::WithBaseURL(baseURL.empty() ? srv_->BaseURL() : baseURL),
                                      serviceapi::WithCredentialStore(creds_),
                                      serviceapi::WithClientSecret(std::string(devservice::kDemoClientSecret))});
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // Makes svc_ from opts with a new client, signed in as the given user
  // ("" = the demo user) when signIn, and a settings store of its own
  // (store_) that the service loads `initial` into.
  void makeServiceWith(Service::Options opts, config::AppConfig initial, bool signIn,
                       const std::string& email = "") {
    opts.client = newClient();
    if (signIn) {
      auto grant = srv_->IssueTokens(email);
      ASSERT_TRUE(grant.has_value());
      opts.client->SetAccessToken(grant->accessToken);
      ASSERT_TRUE(creds_->Save(serviceapi::kCredentialService, serviceapi::kCredentialAccount,
                               grant->refreshToken));
    }
    store_ = std::make_shared<config::Store>();
    opts.store = store_;
    opts.loadConfig = [initial] { return core::Result<config::AppConfig>(initial); };
    auto svc = Service::New(std::move(opts));
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    svc_ = *svc;
  }

  // Records a window context of the test's own (cancelled by stopService).
  void hookUp(std::shared_ptr<bridge::Runtime> runtime) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    appCancel_ = cancel;
    svc_->SetWindowContext(bridge::AppContext{ctx, std::move(runtime)});
  }

  // The tear-down's order: the window context ends, `drain` (when given)
  // lets the deliveries under way finish, the service goes, then the stand-in.
  void stopService(const std::function<void()>& drain = nullptr) {
    if (appCancel_) appCancel_();
    if (drain) drain();
    svc_.reset();
    if (srv_) srv_->Stop();
  }

  std::string dir_;
  std::unique_ptr<devservice::Server> srv_;
  std::shared_ptr<platform::CredentialStore> creds_;
  std::shared_ptr<config::Store> store_;
  core::CancelFunc appCancel_;
  std::shared_ptr<Service> svc_;
};

}  // namespace orlank::hub::testing
