// The whole browser sign-in the way the desktop does it: the real binary in
// headless mode, the page's StartPKCELoginNoCtx through the bridge, the
// stand-in's login and authorize pages followed by a plain HTTP client, and
// the resulting deep link handed to the running instance by a second launch.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "integration/agent_binary.h"

namespace orlank {
namespace {

using namespace std::chrono_literals;
using namespace integration;

class SignInThroughTheBinary : public BinaryTest {};

std::string htmlUnescape(std::string s) { return std::regex_replace(s, std::regex("&amp;"), "&"); }

TEST_F(SignInThroughTheBinary, DeepLinkFromASecondLaunchCompletesTheSignIn) {
  std::string info = dir_ + "/ui-info.json";
  std::string log = dir_ + "/agent.log";
  AgentProcess agent({"--headless", "--ui-info-file=" + info}, env_, log);
  ASSERT_TRUE(agent.started());

  core::Json ui;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto data = core::ReadFile(info); data) {
      if (auto j = core::ParseJSON(*data); j && j->contains("token")) {
        ui = *j;
        break;
      }
    }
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
  cookie = cookie.substr(0, cookie.find(';'));

  std::string authorizePath = authorize->path + "?" + authorize->rawQuery;
  auto approval = browser.Get(authorizePath, {{"Cookie", cookie}});
  ASSERT_TRUE(approval);
  ASSERT_EQ(approval->status, 200) << approval->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(approval->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")));
  core::Values form = authorize->Query();
  form.Set("decision", "approve");
  form.Set("csrf", m[1]);
  auto approved = browser.Post("/wg/authorize", {{"Cookie", cookie}}, form.Encode(),
                               "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->status, 200) << approved->body;
  ASSERT_TRUE(std::regex_search(approved->body, m, std::regex("id=\"deep-link\" href=\"([^\"]+)\"")));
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
    agent.Terminate();
    exit = agent.Wait(10s);
  }
  bridge.StopEvents();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0);
}

}  // namespace
}  // namespace orlank
