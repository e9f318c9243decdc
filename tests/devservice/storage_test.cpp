// Presigned storage, injected faults, the admin API and the update site.
#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/url.h"
#include "http_helpers.h"

namespace orlank::devservice::testing {
namespace {

// Gives each test a signed-in user and a registered agent, since upload URLs are issued for an
// agent.
class StorageTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first because the token and the agent are both obtained from the
    // running server.
    ServiceTest::SetUp();
    token_ = AccessToken();
    agent_ = RegisterAgent(token_);
  }
  // Returns path and query without the server's base URL, the form Client expects. On failure it
  // records an expectation and returns an empty string.
  std::string NewURL(const std::string& type = "log") {
    auto u = srv_->PresignURL("tenant-demo", agent_, type);
    EXPECT_TRUE(u) << (u ? "" : u.error().Message());
    return u ? u->substr(srv_->BaseURL().size()) : "";
  }
  httplib::Result Put(const std::string& pathAndQuery, const std::string& body, const std::string& type = "text/plain") {
    return Client().Put(pathAndQuery, body, type);
  }
  // Takes one fault or an array of them. A failed assertion leaves this helper only, and the
  // calling test goes on.
  void Arm(const core::Json& fault) {
    auto r = Client().Post("/admin/faults", Bearer(srv_->AdminToken()), core::Marshal(fault), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // The newest upload is last. At least one must have been recorded, as back() on an empty array
  // is undefined.
  core::Json LastUpload() { return srv_->State()["uploads"].back(); }

  std::string token_, agent_;
};

TEST_F(StorageTest, PutStoresTheBodyUnderTheKey) {
  std::string url = NewURL();
  std::string body = "line one\nline two\n";
  auto r = Put(url, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto up = LastUpload();
  EXPECT_EQ(up["size"], body.size());
  EXPECT_EQ(up["content_type"], "text/plain");
  EXPECT_EQ(up["verdict"], "ok");
  EXPECT_EQ(up["type"], "log");
  std::string key = up["key"];
  // Keys are built as tenant, agent, type and then the object's own part, and the storage
  // directory follows the same layout on disk.
  EXPECT_TRUE(core::HasPrefix(key, "tenant-demo/" + agent_ + "/log/")) << key;
  auto stored = core::ReadFile(core::JoinPath(srv_->StorageDir(), key));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, body);
  // A retry to the same URL replaces the object.
  ASSERT_EQ(Put(url, "again")->status, 200);
  EXPECT_EQ(*core::ReadFile(core::JoinPath(srv_->StorageDir(), key)), "again");
  // The wrong content type is recorded against the upload.
  ASSERT_EQ(Put(url, "x", "application/octet-stream")->status, 200);
  EXPECT_NE(LastUpload()["verdict"].get<std::string>().find("content type"), std::string::npos);
}

TEST_F(StorageTest, SignatureAndExpiryAreChecked) {
  std::string url = NewURL();
  std::string path = url.substr(0, url.find('?'));
  std::string query = url.substr(url.find('?') + 1);
  auto q = core::ParseQuery(query);
  // Changes one parameter and leaves the others, including the signature, as they were issued, so
  // the signature no longer fits the request.
  auto with = [&](const std::string& key, const std::string& value) {
    core::Values v = q;
    v.Set(key, value);
    return path + "?" + v.Encode();
  };
  std::string sig = q.Get("X-Amz-Signature");
  std::string otherSig = sig;
  // Swaps the first character for one that is sure to differ, keeping the length, so the value is
  // wrong but well formed.
  otherSig[0] = otherSig[0] == 'a' ? 'b' : 'a';
  // A second URL of the same type has its own key; its path is combined with the first URL's query
  // below.
  std::string otherKey = NewURL();
  struct Case {
    const char* name;
    std::string target;
  };
  // The rows alter the signature, the signed values, the object or the bucket, or leave the query
  // out. The same 403 is expected for all of them.
  const std::vector<Case> cases = {
      {"tampered signature", with("X-Amz-Signature", otherSig)},
      {"longer lifetime", with("X-Amz-Expires", "604800")},
      {"earlier date", with("X-Amz-Date", "20200101T000000Z")},
      {"no query", path},
      {"signature of another object", otherKey.substr(0, otherKey.find('?')) + "?" + query},
      {"other bucket", "/storage/other-bucket" + path.substr(std::string("/storage/orlank-migration").size()) + "?" + query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Put(c.target, "data");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << r->body;
  }
  // The untouched URL still works, so the refusals above came from the changes and did not use it
  // up.
  auto ok = Put(url, "data");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // Armed before the URL is requested. One arming spoils one URL, and the next NewURL is good
  // again.
  Arm({{"kind", "expired_urls"}});
  std::string expired = NewURL();
  auto r = Put(expired, "data");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("expired"), std::string::npos) << r->body;
  EXPECT_EQ(Put(NewURL(), "data")->status, 200);
}

TEST_F(StorageTest, PutFaults) {
  // With count 2 the first two uploads get 503 and the third succeeds on the same URL, as a
  // retrying agent would see it.
  Arm({{"kind", "put_status"}, {"count", 2}, {"status", 503}});
  std::string url = NewURL();
  EXPECT_EQ(Put(url, "a")->status, 503);
  EXPECT_EQ(Put(url, "a")->status, 503);
  EXPECT_EQ(Put(url, "a")->status, 200);
  // A scoped fault waits for an upload of its type; the board counts what it served.
  Arm({{"kind", "put_status"}, {"status", 500}, {"scope", "package"}});
  EXPECT_EQ(Put(url, "a")->status, 200);
  // The log upload passed the fault by, so it is still armed. The served count stays at 2 from the
  // first fault.
  EXPECT_EQ(srv_->State()["faults"].size(), 1u);
  EXPECT_EQ(srv_->State()["faults_served"]["put_status"], 2);
  Arm({{"kind", "clear"}});

  // The body is 1 MiB, so a drop after 1000 bytes falls in the middle of the transfer.
  Arm({{"kind", "put_drop"}, {"after_bytes", 1000}});
  auto dropped = Put(url, std::string(1 << 20, 'x'));
  // The client may see a broken connection or an error status, depending on how far it got, so
  // either is accepted.
  EXPECT_TRUE(!dropped || dropped->status != 200);
  // Failed attempts are recorded as uploads too, with the reason as their verdict.
  auto up = LastUpload();
  EXPECT_EQ(up["verdict"], "failed: connection dropped");
  EXPECT_EQ(Put(url, "after")->status, 200);
  // Nothing half-written is left behind.
  auto entries = core::ReadDir(srv_->StorageDir());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(core::HasPrefix(e.name, ".incoming")) << e.name;

  Arm({{"kind", "delay"}, {"delay_ms", 200}, {"scope", "put"}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Put(url, "slow")->status, 200);
  // Just the lower bound is checked, because a busy machine may take longer. The steady clock is
  // not moved by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(StorageTest, APIFaults) {
  auto cli = Client();
  // Without a count a fault fires once, so each pair of requests here shows a failure followed by
  // normal service.
  Arm({{"kind", "api_401"}});
  EXPECT_EQ(cli.Get("/api/cme/agents/" + agent_, Bearer(token_))->status, 401);
  EXPECT_EQ(cli.Get("/api/cme/agents/" + agent_, Bearer(token_))->status, 200);

  Arm({{"kind", "instruction_status"}, {"status", 502}});
  EXPECT_EQ(cli.Get("/api/cme/agents/" + agent_, Bearer(token_))->status, 502);
  EXPECT_EQ(cli.Get("/api/cme/agents/" + agent_, Bearer(token_))->status, 200);

  Arm({{"kind", "register_409"}});
  auto conflict = cli.Post("/api/cme/agents", Bearer(token_), R"({"action":"register"})", "application/json");
  EXPECT_EQ(conflict->status, 409);
  EXPECT_EQ(ParseBody(conflict)["error"], "NO_WORKLOAD");
  EXPECT_EQ(cli.Post("/api/cme/agents", Bearer(token_), R"({"action":"register"})", "application/json")->status, 200);

  // The "api" scope covers the /wg/users route as well as the /api/cme ones.
  Arm({{"kind", "delay"}, {"delay_ms", 200}, {"scope", "api"}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli.Get("/wg/users/0", Bearer(token_))->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // Armed faults show in the state until used; "clear" disarms them.
  Arm(core::Json::array({{{"kind", "api_401"}, {"count", 3}}, {{"kind", "put_status"}, {"status", 500}}}));
  // An array arms several faults in one request, and a fault with count 3 is still one entry.
  EXPECT_EQ(srv_->State()["faults"].size(), 2u);
  Arm({{"kind", "clear"}});
  EXPECT_TRUE(srv_->State()["faults"].empty());
  EXPECT_EQ(cli.Get("/wg/users/0", Bearer(token_))->status, 200);
}

TEST_F(StorageTest, AdminEndpointsNeedTheirToken) {
  auto cli = Client();
  // No header, an unknown token and a valid user token: signing in as a user gives no admin
  // rights.
  for (const auto& h : std::vector<httplib::Headers>{{}, Bearer("wrong"), Bearer(token_)}) {
    EXPECT_EQ(cli.Get("/admin/state", h)->status, 401);
    EXPECT_EQ(cli.Post("/admin/faults", h, R"({"kind":"api_401"})", "application/json")->status, 401);
    EXPECT_EQ(cli.Put("/admin/updates", h, "[]", "application/json")->status, 401);
  }
  // The refused posts above must not have armed anything.
  EXPECT_TRUE(srv_->State()["faults"].empty());
  // In turn: an unknown kind, a put_status without a status, a delay without its length, a count
  // of zero, an unknown scope and a body that is not JSON.
  for (const char* bad : {R"({"kind":"meteor"})", R"({"kind":"put_status"})", R"({"kind":"delay"})",
                          R"({"kind":"api_401","count":0})", R"({"kind":"put_drop","scope":"nowhere"})",
                          "not json"}) {
    auto r = cli.Post("/admin/faults", Bearer(srv_->AdminToken()), bad, "application/json");
    EXPECT_EQ(r->status, 400) << bad;
  }
  auto state = cli.Get("/admin/state", Bearer(srv_->AdminToken()));
  ASSERT_EQ(state->status, 200);
  auto s = ParseBody(state);
  for (const char* k : {"tenants", "agents", "instructions", "patches", "uploads", "faults", "faults_served", "identity"})
    EXPECT_TRUE(s.contains(k)) << k;
  // Nothing secret is in the state.
  EXPECT_EQ(state->body.find(token_), std::string::npos);
  // Searches the raw body, so a secret is found under whatever key it might appear.
  EXPECT_EQ(state->body.find(std::string(kDemoClientSecret)), std::string::npos);
}

TEST_F(StorageTest, UpdateSiteServesTheConfiguredManifest) {
  auto cli = Client();
  auto r = cli.Get("/file-migration/agent-updates.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ParseBody(r), srv_->config().updates);
  core::Json next = core::Json::array({{{"version", "1.6.0"}, {"level", "critical"}, {"date", "2026-01-01"},
                                        {"releaseNotes", "Fixes."}, {"downloadUrl", "https://example.invalid/i.exe"}}});
  // The new list replaces the old one as a whole and is served from the next request on.
  auto put = cli.Put("/admin/updates", Bearer(srv_->AdminToken()), core::Marshal(next), "application/json");
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(ParseBody(cli.Get("/file-migration/agent-updates.json")), next);
}

// The packages `make package` built are served where the agent looks for
// them; one that was not built is a text placeholder, never a 404 the
// update dialog would send the user to.
TEST_F(StorageTest, UpdateSiteServesTheBuiltPackagesOrPlaceholders) {
  std::string tmpl = core::JoinPath(core::TempDir(), "orlank-downloads-XXXXXX");
  // mkdtemp writes the final name over the XXXXXX, so it needs the string's own buffer; tmpl holds
  // the real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  // Only the linux folder is created, which leaves the Windows installer unbuilt and due for the
  // placeholder.
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(dir, "linux"), 0755));
  // The run of 3000 zero bytes shows that the file is served by length and not cut at the first
  // zero.
  const std::string deb = std::string("!<arch>\n") + std::string(3000, '\0') + "deb";
  ASSERT_TRUE(core::WriteFileAtomic(core::JoinPath(dir, "linux/orlank-file-migration-agent_amd64.deb"), deb, 0644));
  Config cfg = TestConfig();
  cfg.downloadsDir = dir;
  // Replaces the server started by SetUp. token_ and agent_ came from the old one, so the rest of
  // this test uses paths that need no sign-in.
  StartWith(cfg);
  struct Case {
    std::string path;
    std::string wantBody;  // "" : the placeholder
  };
  for (const Case& c : std::vector<Case>{
           {"/file-migration/linux/orlank-file-migration-agent_amd64.deb", deb},
           {"/file-migration/windows/file-migration-agent-installer.exe", ""},
       }) {
    SCOPED_TRACE(c.path);
    auto r = Client().Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    if (c.wantBody.empty()) {
      EXPECT_TRUE(r->body.starts_with("Placeholder for ")) << r->body;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r->body, c.wantBody);
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    }
  }
  // A name that is not one of the known packages gets 404, not a placeholder.
  EXPECT_EQ(Client().Get("/file-migration/linux/other.deb")->status, 404);
  // The server is stopped before the directory it serves from is removed.
  srv_->Stop();
  (void)core::RemoveAll(dir);
}

}  // namespace
}  // namespace orlank::devservice::testing
