// The agents API and the scripted workflow, driven over HTTP as the agent does.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/url.h"
#include "http_helpers.h"
#include "zip_fixture.h"

namespace orlank::devservice::testing {
namespace {

core::Json clientFile(const std::string& path, int64_t size) {
  core::Json f{{"path", path}, {"sizeBytes", size}};
  // The flag is left out, not set to false, for a file that is to be migrated. Exactly 2147483648
  // bytes (2 GiB) still counts as one; 2147483649 does not.
  if (size == 0 || size > 2147483648LL) f["skipped"] = true;
  return f;
}

// A manifest for clients given as name -> files (path, size).
core::Json folderManifest(const std::string& tenant,
                          const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int64_t>>>>& clients) {
  // Starts as an explicit object so that a manifest without clients has {} here and not null.
  core::Json c = core::Json::object();
  int64_t files = 0, bytes = 0;
  for (const auto& [name, list] : clients) {
    core::Json arr = core::Json::array();
    for (const auto& [p, s] : list) {
      arr.push_back(clientFile(p, s));
      // The summary must leave out exactly the files that clientFile flags as skipped, so both use
      // the same limits. Files of 10, 20, 0 and 5 bytes give totalFiles 3 and totalSizeBytes 35.
      if (s > 0 && s <= 2147483648LL) {
        ++files;
        bytes += s;
      }
    }
    // A client folder without files is still named in the manifest, through one placeholder entry
    // with an empty path. It is added after the counting loop and so leaves the totals alone.
    if (arr.empty()) arr.push_back(core::Json{{"path", ""}, {"sizeBytes", 0}, {"skipped", true}});
    c[name] = arr;
  }
  return core::Json{{"manifestVersion", "1.0"},
                    {"generatedAt", core::FormatRFC3339(core::WallNow())},
                    {"tenantId", tenant},
                    {"summary", {{"totalClients", clients.size()}, {"totalFiles", files}, {"totalSizeBytes", bytes}}},
                    {"clients", c}};
}

// The helpers play the agent's side: URL asks for a presigned address, Put sends the bytes there,
// and Patch reports the step and returns the next instruction. Tests that call StartWith with
// their own configuration fetch token_ again afterwards, because SetUp took it from the service as
// it was started before.
class AgentsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    token_ = AccessToken();
    char tmpl[] = "/tmp/orlank-agents-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { (void)core::RemoveAll(tmp_); }

  core::Json Instruction(const std::string& agent) {
    auto r = Client().Get("/api/cme/agents/" + agent, Bearer(token_));
    // EXPECT with an early return instead of ASSERT, which needs a function returning void. The
    // caller then gets a null JSON value.
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return ParseBody(r);
  }
  // The parameter want is the status the reply must have; 204 is passed where the service is
  // configured to answer "uploaded" without a body.
  core::Json Patch(const std::string& agent, const core::Json& body, int want = 200) {
    auto r = Client().Patch("/api/cme/agents/" + agent, Bearer(token_), core::Marshal(body), "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, want) << r->body;
    return ParseBody(r);
  }
  std::string URL(const std::string& agent, const std::string& type, const std::string& filename = "") {
    std::string q = "/api/cme/agents/" + agent + "/url?type=" + type;
    // The name is escaped because it may hold blanks or characters with a meaning in a query. The
    // parameter is left out for manifest and package, which take no file name.
    if (!filename.empty()) q += "&filename=" + core::QueryEscape(filename);
    auto r = Client().Get(q, Bearer(token_));
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    return ParseBody(r).value("url", "");
  }
  // PUTs bytes to a presigned URL; returns the status (0 on a transport failure).
  int Put(const std::string& url, const std::string& body, const std::string& type) {
    // The HTTP client already knows the host, so only path and query are passed on, and the query
    // holds the signature. The URL must begin with BaseURL(), since just its length is cut off. No
    // bearer token is sent, as the signature stands in for it.
    std::string rest = url.substr(srv_->BaseURL().size());
    auto r = Client().Put(rest, body, type);
    return r ? r->status : 0;
  }
  // The upload key as the agent reads it from a URL on a loopback host.
  static std::string KeyOf(const std::string& url) {
    auto u = core::ParseURL(url);
    // Drops the leading slash, and the query with the signature is not part of the path. What
    // remains is what the agent reports as upload_key.
    return u ? u->path.substr(1) : "";
  }
  void UploadManifest(const std::string& agent, const core::Json& manifest) {
    std::string url = URL(agent, "manifest");
    // The line feed belongs to the document: the service accepts a manifest only as one line of
    // compact JSON that ends in one. This helper stops after "uploaded"; the caller sends
    // "completed" to have the manifest step finished.
    ASSERT_EQ(Put(url, core::Marshal(manifest) + "\n", "application/json"), 200);
    Patch(agent, core::Json{{"status", "uploaded"}, {"upload_key", KeyOf(url)}});
  }
  std::string ZipOf(const std::vector<ZipItem>& items) {
    // Each call uses the same file name, so the archive is read back into memory before returning.
    std::string p = core::JoinPath(tmp_, "part.zip");
    EXPECT_TRUE(WriteZip(p, items));
    auto b = core::ReadFile(p);
    return b ? *b : "";
  }
  core::Json UploadByKey(const std::string& key) {
    // The snapshot is kept in a local variable because the loop walks a reference into it.
    core::Json state = srv_->State();
    for (const auto& u : state["uploads"]) {
      // Compared by its end, since the key taken from the URL path can have more in front than the
      // key the service records. With no match the result is a null JSON value.
      if (key.ends_with(u["key"].get<std::string>())) return u;
    }
    return {};
  }

  std::string token_;
  std::string tmp_;
};

TEST_F(AgentsTest, RegistrationListingAndDeletion) {
  auto r = Client().Post("/api/cme/agents", Bearer(token_), R"({"action":"register"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto reg = ParseBody(r);
  std::string id = reg["agent_id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(reg["source"], "filefolders");
  EXPECT_EQ(reg["action"], "manifest");
  EXPECT_EQ(reg["intermediary_depth"], 0);
  EXPECT_EQ(reg["stats"]["agents"], 1);
  // Only a cabinet source has a component location; for client folders the field is absent, not
  // empty.
  EXPECT_FALSE(reg.contains("component_location"));

  auto list = Client().Get("/api/cme/agents", Bearer(token_));
  ASSERT_TRUE(list);
  auto agents = ParseBody(list);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["agent_id"], id);
  EXPECT_EQ(agents[0]["action"], "manifest");
  EXPECT_TRUE(core::ParseRFC3339(agents[0]["last_contact"].get<std::string>()).has_value());
  EXPECT_TRUE(agents[0].contains("extract"));

  // Another tenant's user does not see or reach this agent.
  auto other = srv_->IssueTokens("empty@orlank.example");
  ASSERT_TRUE(other);
  auto foreign = Client().Get("/api/cme/agents/" + id, Bearer(other->accessToken));
  ASSERT_TRUE(foreign);
  // An agent of another tenant answers just like an id that was never registered, so the reply
  // does not reveal that it exists.
  EXPECT_EQ(foreign->status, 404);
  auto foreignList = Client().Get("/api/cme/agents", Bearer(other->accessToken));
  ASSERT_TRUE(foreignList);
  EXPECT_TRUE(ParseBody(foreignList).empty());

  auto del = Client().Delete("/api/cme/agents/" + id, Bearer(token_));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  // A deleted agent gets 410 on both routes and an unknown one 404 below, so the service has to
  // remember the ids it deleted.
  for (const char* path : {"", "/url?type=manifest"}) {
    auto gone = Client().Get("/api/cme/agents/" + id + path, Bearer(token_));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 410) << path;
  }
  auto unknown = Client().Get("/api/cme/agents/agent-unknown", Bearer(token_));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto again = Client().Get("/api/cme/agents", Bearer(token_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(ParseBody(again).empty());
}

TEST_F(AgentsTest, RequestsAreChecked) {
  // The rows use an agent that really exists, so a 400 or 401 comes from the request itself and
  // not from an unknown id.
  std::string id = RegisterAgent(token_);
  auto noWorkload = srv_->IssueTokens("empty@orlank.example");
  ASSERT_TRUE(noWorkload);
  struct Case {
    const char* name;
    std::string method, path, body, token;
    int status;
  };
  // Some rows are well formed and fail on one point only. The foreign key has the right layout and
  // tenant but names agent-x. The empty tenant's token is valid, yet without a workload it gets
  // 409, not 401. The nested arrays are balanced, so the parser has to cope with their depth and
  // still answer 400. In the dms rows %2F and %5C decode to a slash and a backslash.
  const std::vector<Case> cases = {
      {"list without token", "GET", "/api/cme/agents", "", "", 401},
      {"register without token", "POST", "/api/cme/agents", R"({"action":"register"})", "", 401},
      {"instruction without token", "GET", "/api/cme/agents/" + id, "", "", 401},
      {"patch without token", "PATCH", "/api/cme/agents/" + id, R"({"status":"error"})", "", 401},
      {"url without token", "GET", "/api/cme/agents/" + id + "/url?type=manifest", "", "", 401},
      {"delete without token", "DELETE", "/api/cme/agents/" + id, "", "", 401},
      {"user record with a bad token", "GET", "/wg/users/0", "", "at_bogus", 401},
      {"tenant without workload", "POST", "/api/cme/agents", R"({"action":"register"})", noWorkload->accessToken, 409},
      {"register with another action", "POST", "/api/cme/agents", R"({"action":"hello"})", token_, 400},
      {"register without JSON", "POST", "/api/cme/agents", "register", token_, 400},
      {"register with 100,000 nested arrays", "POST", "/api/cme/agents",
       std::string(100000, '[') + std::string(100000, ']'), token_, 400},
      {"patch with unknown status", "PATCH", "/api/cme/agents/" + id, R"({"status":"done"})", token_, 400},
      {"patch without status", "PATCH", "/api/cme/agents/" + id, R"({"message":"x"})", token_, 400},
      {"uploaded without key", "PATCH", "/api/cme/agents/" + id, R"({"status":"uploaded"})", token_, 400},
      {"uploaded with a foreign key", "PATCH", "/api/cme/agents/" + id,
       R"({"status":"uploaded","upload_key":"storage/orlank-migration/tenant-demo/agent-x/manifest/000001-manifest.json"})", token_, 400},
      {"url without type", "GET", "/api/cme/agents/" + id + "/url", "", token_, 400},
      {"url with unknown type", "GET", "/api/cme/agents/" + id + "/url?type=photos", "", token_, 400},
      {"dms url without filename", "GET", "/api/cme/agents/" + id + "/url?type=dms", "", token_, 400},
      {"dms url with a path", "GET", "/api/cme/agents/" + id + "/url?type=dms&filename=a%2Fb.cci", "", token_, 400},
      {"dms url with a backslash", "GET", "/api/cme/agents/" + id + "/url?type=dms&filename=a%5Cb.cci", "", token_, 400},
      {"dms url with dot-dot", "GET", "/api/cme/agents/" + id + "/url?type=dms&filename=..", "", token_, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    // Without a token no Authorization header goes out at all, which differs from the "at_bogus"
    // row, where a wrong one is sent.
    if (!c.token.empty()) h = Bearer(c.token);
    // Starts as a failed result, so ASSERT_TRUE below catches a request that got no reply.
    httplib::Result r{nullptr, httplib::Error::Unknown};
    auto cli = Client();
    if (c.method == "GET") r = cli.Get(c.path, h);
    else if (c.method == "POST") r = cli.Post(c.path, h, c.body, "application/json");
    else if (c.method == "PATCH") r = cli.Patch(c.path, h, c.body, "application/json");
    else r = cli.Delete(c.path, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(ParseBody(r).contains("error")) << r->body;
  }
  // The upload URL names the tenant, the agent and the type in its key.
  std::string url = URL(id, "dms", "a b.cci");
  EXPECT_NE(url.find("/storage/orlank-migration/tenant-demo/" + id + "/dms/"), std::string::npos) << url;
  // The blank sent in the query returns as %20 in the path of the upload URL, and the date is the
  // first parameter after the file name.
  EXPECT_NE(url.find("a%20b.cci?X-Amz-Date="), std::string::npos) << url;
  EXPECT_NE(url.find("&X-Amz-Expires="), std::string::npos);
  EXPECT_NE(url.find("&X-Amz-Signature="), std::string::npos);
}

TEST_F(AgentsTest, WorkflowFromRegistrationToComplete) {
  std::string id = RegisterAgent(token_);
  ASSERT_EQ(Instruction(id)["action"], "manifest");
  // A second PC of the tenant waits while the first builds the manifest.
  std::string second = RegisterAgent(token_);
  // Registration alone gives the first agent the manifest step, so the second has to wait although
  // nothing has been uploaded yet.
  auto waiting = Instruction(second);
  EXPECT_EQ(waiting["action"], "wait");
  EXPECT_EQ(waiting["wait_info"]["manifest_building"], true);

  auto manifest = folderManifest("tenant-demo", {{"Acme Ltd", {{"a.txt", 10}, {"sub/b.pdf", 20}, {"empty.txt", 0}}},
                                                 {"Empty Client", {}},
                                                 {"Zeta & Co", {{"z.txt", 5}}}});
  UploadManifest(id, manifest);
  auto next = Patch(id, core::Json{{"status", "completed"}});
  ASSERT_EQ(next["action"], "extract");
  EXPECT_EQ(next["extract"]["id"], "Acme Ltd");
  // The empty file counts here although the manifest flags it as skipped and leaves it out of its
  // summary; part two below delivers it.
  EXPECT_EQ(next["extract"]["files"], 3);
  EXPECT_EQ(next["stats"]["folders_todo"], 3);
  EXPECT_EQ(next["stats"]["agents"], 2);
  // The second agent takes the next client folder meanwhile.
  auto secondWork = Instruction(second);
  EXPECT_EQ(secondWork["extract"]["id"], "Empty Client");
  // Deleting the second agent releases "Empty Client", which it had just been given. That is why
  // the first agent receives this folder after Acme and not "Zeta & Co".
  ASSERT_EQ(Client().Delete("/api/cme/agents/" + second, Bearer(token_))->status, 204);

  // Acme: two parts, each verified, then "completed".
  std::vector<std::string> keys;
  for (const auto& items : std::vector<std::vector<ZipItem>>{{{"Acme Ltd/a.txt", std::string(10, 'a')}},
                                                             {{"Acme Ltd/sub/b.pdf", std::string(20, 'b'), false},
                                                              {"Acme Ltd/empty.txt", ""}}}) {
    std::string url = URL(id, "package");
    ASSERT_EQ(Put(url, ZipOf(items), "application/zip"), 200);
    keys.push_back(KeyOf(url));
    // The part is checked when its bytes arrive, so the verdict is there before the agent reports
    // "uploaded".
    EXPECT_EQ(UploadByKey(keys.back())["verdict"], "ok");
    Patch(id, core::Json{{"status", "uploaded"}, {"upload_key", keys.back()}});
  }
  next = Patch(id, core::Json{{"status", "completed"}});
  EXPECT_EQ(next["extract"]["id"], "Empty Client");
  EXPECT_EQ(next["stats"]["folders_done"], 1);
  // All three files of Acme count as done, including the empty one; folders_done is 1 because the
  // two other client folders are still open.
  EXPECT_EQ(next["stats"]["files_done"], 3);
  EXPECT_EQ(next["stats"]["agents"], 1);
  // An empty client folder is completed without any part.
  next = Patch(id, core::Json{{"status", "completed"}});
  EXPECT_EQ(next["extract"]["id"], "Zeta & Co");
  // An error report keeps the same work.
  next = Patch(id, core::Json{{"status", "error"}, {"message", "zip error: disk full"}});
  EXPECT_EQ(next["extract"]["id"], "Zeta & Co");
  std::string url = URL(id, "package");
  ASSERT_EQ(Put(url, ZipOf({{"Zeta & Co/z.txt", "zzzzz"}}), "application/zip"), 200);
  Patch(id, core::Json{{"status", "uploaded"}, {"upload_key", KeyOf(url)}});
  next = Patch(id, core::Json{{"status", "completed"}});
  EXPECT_EQ(next["action"], "complete");
  // Once the last folder is done the instruction carries no extract, and asking again gives the
  // same "complete".
  EXPECT_FALSE(next.contains("extract"));
  EXPECT_EQ(Instruction(id)["action"], "complete");

  auto state = srv_->State();
  auto tenant = state["tenants"][0];
  EXPECT_EQ(tenant["phase"], "complete");
  EXPECT_EQ(tenant["manifest_verdict"], "ok");
  for (const auto& u : tenant["units"]) {
    EXPECT_EQ(u["state"], "done");
    EXPECT_EQ(u["verdict"], "ok") << u["id"];
  }
  EXPECT_EQ(tenant["units"][0]["parts"].size(), 2u);
  bool sawError = false;
  // The error report is kept in the log of patches, while the unit it concerned still ends with
  // the verdict "ok" once its part has arrived.
  for (const auto& p : state["patches"]) sawError = sawError || p["body"]["status"] == "error";
  EXPECT_TRUE(sawError);
  EXPECT_GE(state["instructions"].size(), 8u);
}

TEST_F(AgentsTest, CorruptedPartMarksTheExtractFailed) {
  std::string id = RegisterAgent(token_);
  UploadManifest(id, folderManifest("tenant-demo", {{"Acme Ltd", {{"a.txt", 4000}}}}));
  ASSERT_EQ(Patch(id, core::Json{{"status", "completed"}})["action"], "extract");
  std::string zip = ZipOf({{"Acme Ltd/a.txt", std::string(4000, 'q'), false}});
  // Works because the item is written with false as its last value, which leaves the content
  // uncompressed, so the run of q can be found in the archive. One byte changes while sizes and
  // headers stay the same, which leaves the CRC-32 as the only check that can fail.
  zip[zip.find("qqqq")] = 'Q';
  std::string url = URL(id, "package");
  // A damaged part is still accepted with 200; the problem is recorded in the upload's verdict and
  // not in the HTTP status.
  ASSERT_EQ(Put(url, zip, "application/zip"), 200);
  auto up = UploadByKey(KeyOf(url));
  EXPECT_NE(up["verdict"].get<std::string>().find("CRC-32"), std::string::npos) << up;
  Patch(id, core::Json{{"status", "uploaded"}, {"upload_key", KeyOf(url)}});
  // Completing is not refused either. The bad part shows up as the reason in the verdict of the
  // whole unit.
  Patch(id, core::Json{{"status", "completed"}});
  auto unit = srv_->State()["tenants"][0]["units"][0];
  EXPECT_TRUE(core::HasPrefix(unit["verdict"].get<std::string>(), "failed: part ")) << unit;
}

TEST_F(AgentsTest, InvalidManifestKeepsTheManifestStep) {
  std::string id = RegisterAgent(token_);
  struct Case {
    const char* name;
    std::function<void(core::Json&)> spoil;
    const char* problem;
  };
  // Each row spoils one property of a manifest that is otherwise valid. The time with +01:00 is
  // correct RFC 3339 but not in UTC, totalFiles is 7 where one file is listed, and the skipped
  // flag contradicts a size of 3 bytes.
  const std::vector<Case> cases = {
      {"other tenant", [](core::Json& m) { m["tenantId"] = "tenant-x"; }, "tenantId"},
      {"wrong version", [](core::Json& m) { m["manifestVersion"] = "2.0"; }, "manifestVersion"},
      {"local time", [](core::Json& m) { m["generatedAt"] = "2025-03-01T14:05:09+01:00"; }, "generatedAt"},
      {"wrong totals", [](core::Json& m) { m["summary"]["totalFiles"] = 7; }, "totalFiles"},
      {"escaping path", [](core::Json& m) { m["clients"]["A"][0]["path"] = "../x"; }, "clean relative"},
      {"skipped flag", [](core::Json& m) { m["clients"]["A"][0]["skipped"] = true; }, "skipped"},
      {"client folder never migrated",
       [](core::Json& m) {
         // The file list is copied to the new name before the old one is erased, so the totals
         // still hold with 1 client, 1 file and 3 bytes, and only the name is at fault.
         m["clients"]["Desktop.INI"] = m["clients"]["A"];
         m["clients"].erase("A");
       },
       "client \"Desktop.INI\" has a name never migrated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = folderManifest("tenant-demo", {{"A", {{"a.txt", 3}}}});
    c.spoil(m);
    UploadManifest(id, m);
    auto next = Patch(id, core::Json{{"status", "completed"}});
    // The agent stays in the manifest step after a refusal, which is also what lets the cases
    // share one registered agent.
    EXPECT_EQ(next["action"], "manifest");
    std::string verdict = srv_->State()["tenants"][0]["manifest_verdict"];
    EXPECT_NE(verdict.find(c.problem), std::string::npos) << verdict;
  }
}

TEST_F(AgentsTest, ManifestMustBeTheCompactDocumentNamingFoldersOfTheKnownSource) {
  // The source has the single folder A, so a manifest that names B can be told apart from one that
  // matches the disk.
  ASSERT_TRUE(core::MkdirAll(tmp_ + "/src/A", 0755));
  Config c = TestConfig();
  for (auto& t : c.tenants) {
    if (t.id == "tenant-demo") t.sourcePath = tmp_ + "/src";
  }
  StartWith(c);
  token_ = AccessToken();
  std::string id = RegisterAgent(token_);
  const auto good = folderManifest("tenant-demo", {{"A", {{"a.txt", 3}}}});
  struct Case {
    const char* name;
    std::string body;
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {"indented", core::MarshalIndent(good) + "\n", "one line of compact JSON"},
      {"no final line feed", core::Marshal(good), "one line of compact JSON"},
      {"client not in the source", core::Marshal(folderManifest("tenant-demo", {{"B", {{"b.txt", 3}}}})) + "\n",
       "client \"B\" is not a folder of the source"},
      {"as uploaded", core::Marshal(good) + "\n", "ok"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Put is called directly because UploadManifest writes compact JSON with the line feed by
    // itself, and two cases need other bytes. Neither "uploaded" nor "completed" is reported, so
    // each case is judged by the verdict on its upload alone.
    std::string url = URL(id, "manifest");
    ASSERT_EQ(Put(url, cs.body, "application/json"), 200);
    core::Json up = UploadByKey(KeyOf(url));
    EXPECT_EQ(up["size"], static_cast<int64_t>(cs.body.size()));
    EXPECT_NE(up["verdict"].get<std::string>().find(cs.verdict), std::string::npos) << up;
  }
}

TEST_F(AgentsTest, ProcessingTimeAnswersWaitWithInfo) {
  Config c = TestConfig();
  // An hour is far longer than the test runs, so the manifest is certainly still being processed
  // when "completed" is answered.
  c.processingTime = std::chrono::hours(1);
  StartWith(c);
  token_ = AccessToken();
  std::string id = RegisterAgent(token_);
  UploadManifest(id, folderManifest("tenant-demo", {{"A", {{"a.txt", 3}}}, {"B", {{"b.txt", 4}}}}));
  auto next = Patch(id, core::Json{{"status", "completed"}});
  EXPECT_EQ(next["action"], "wait");
  EXPECT_EQ(next["wait_info"]["manifest_processing"], true);
  // Building and processing are separate reasons to wait: the first holds while an agent prepares
  // the manifest, the second once the service has it. The folders already count as work to do,
  // although none is handed out yet.
  EXPECT_EQ(next["wait_info"]["manifest_building"], false);
  EXPECT_TRUE(next["wait_info"].contains("manifest_folders_processed"));
  EXPECT_TRUE(next["wait_info"].contains("manifest_entries_processed"));
  EXPECT_EQ(next["stats"]["folders_todo"], 2);
}

TEST_F(AgentsTest, CabinetTenantUsesComponentManifestAndDrawers) {
  Config c = TestConfig();
  c.tenants.push_back(Tenant{"tenant-cabinet", "Cabinet", true, "filecabinetcs", "C:/FileCabinet", 0, "", {}});
  c.users.push_back(User{"cab@orlank.example", "demo", "Cab", "entity-cab", "tenant-cabinet"});
  StartWith(c);
  auto t = srv_->IssueTokens("cab@orlank.example");
  ASSERT_TRUE(t);
  token_ = t->accessToken;
  auto r = Client().Post("/api/cme/agents", Bearer(token_), R"({"action":"register"})", "application/json");
  ASSERT_TRUE(r);
  auto reg = ParseBody(r);
  EXPECT_EQ(reg["source"], "filecabinetcs");
  EXPECT_EQ(reg["component_location"], "C:/FileCabinet");
  std::string id = reg["agent_id"];

  // A cabinet is described by drawers with an expected file count and size, without the clients
  // and summary of a folder manifest.
  core::Json manifest{{"manifestVersion", "1.0"},
                      {"generatedAt", core::FormatRFC3339(core::WallNow())},
                      {"tenantId", "tenant-cabinet"},
                      {"components",
                       {{{"drawerId", "Drawer1"}, {"drawerName", "Drawer1"}, {"expectedFileCount", 2}, {"sizeBytes", 30}},
                        {{"drawerId", "Drawer2"}, {"drawerName", "Drawer2"}, {"expectedFileCount", 0}, {"sizeBytes", 0}}}}};
  UploadManifest(id, manifest);
  auto next = Patch(id, core::Json{{"status", "completed"}});
  ASSERT_EQ(next["action"], "extract");
  EXPECT_EQ(next["extract"]["id"], "Drawer1");
  EXPECT_EQ(next["extract"]["files"], 2);
  EXPECT_EQ(next["component_location"], "C:/FileCabinet");
  // Two uploads of 15 bytes make up the 2 files and 30 bytes the manifest states for Drawer1.
  // Documents travel one by one and not in a package, so each needs its own URL with its file
  // name.
  for (const char* name : {"a.CCI", "b.ccd"}) {
    std::string url = URL(id, "dms", name);
    ASSERT_EQ(Put(url, std::string(15, 'd'), "application/octet-stream"), 200);
    EXPECT_EQ(UploadByKey(KeyOf(url))["verdict"], "ok");
    Patch(id, core::Json{{"status", "uploaded"}, {"upload_key", KeyOf(url)}});
  }
  next = Patch(id, core::Json{{"status", "completed"}});
  // A drawer without files is handed out like the others and is completed without an upload.
  EXPECT_EQ(next["extract"]["id"], "Drawer2");
  next = Patch(id, core::Json{{"status", "completed"}});
  EXPECT_EQ(next["action"], "complete");
  auto units = srv_->State()["tenants"][0]["units"];
  EXPECT_EQ(units[0]["verdict"], "ok");
}

TEST_F(AgentsTest, ExtractsOfAKnownSourceAreAccountedFileByFile) {
  for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
           {"A/a.txt", "aaa"}, {"A/sub/b.txt", "bbbb"}, {"B/c.txt", "ccccc"}, {"B/d.txt", "dd"}}) {
    std::string p = tmp_ + "/src/" + rel;
    ASSERT_TRUE(core::MkdirAll(p.substr(0, p.rfind('/')), 0755));
    ASSERT_TRUE(core::WriteFile(p, content, 0644));
  }
  std::string big = tmp_ + "/src/A/big.iso";
  ASSERT_TRUE(core::WriteFile(big, "", 0644));
  // One byte over 2 GiB, in line with the size given in the manifest below. The file is sparse and
  // takes up almost no space.
  ASSERT_EQ(::truncate(big.c_str(), 2147483649LL), 0);
  Config c = TestConfig();
  for (auto& t : c.tenants) {
    // The source path lets the service list the folder itself, and without such a listing there is
    // nothing to compare the parts with. It has to be set before StartWith receives the
    // configuration.
    if (t.id == "tenant-demo") t.sourcePath = tmp_ + "/src";
  }
  StartWith(c);
  token_ = AccessToken();
  // The agent's updates carry no skip list: the test declares its skip.
  auto cli = Client();
  // A declared path starts with the client folder, "A/big.iso", while the accounting of unit A
  // later names the same file "big.iso". A path that climbs out of the source is refused with 400.
  auto declared = cli.Post("/admin/skipped", Bearer(srv_->AdminToken()),
                           R"({"tenant_id":"tenant-demo","paths":["A/big.iso"]})", "application/json");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 204) << declared->body;
  auto refused = cli.Post("/admin/skipped", Bearer(srv_->AdminToken()),
                          R"({"tenant_id":"tenant-demo","paths":["../x"]})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  std::string id = RegisterAgent(token_);
  UploadManifest(id, folderManifest("tenant-demo", {{"A", {{"a.txt", 3}, {"big.iso", 2147483649LL}, {"sub/b.txt", 4}}},
                                                    {"B", {{"c.txt", 5}, {"d.txt", 2}}}}));
  ASSERT_EQ(Patch(id, core::Json{{"status", "completed"}})["extract"]["id"], "A");
  // Does the three steps for one package: fetch a URL, send the archive, report "uploaded". The
  // unit stays open until the test sends "completed", so several parts can belong to it.
  auto part = [&](const std::vector<ZipItem>& items) {
    std::string url = URL(id, "package");
    ASSERT_EQ(Put(url, ZipOf(items), "application/zip"), 200);
    Patch(id, core::Json{{"status", "uploaded"}, {"upload_key", KeyOf(url)}});
  };
  // A: every file once over two parts; the big one declared skipped.
  part({{"A/a.txt", "aaa"}});
  part({{"A/sub/b.txt", "bbbb"}});
  ASSERT_EQ(Patch(id, core::Json{{"status", "completed"}})["extract"]["id"], "B");
  // B: c.txt twice, d.txt with other content.
  part({{"B/c.txt", "ccccc"}, {"B/d.txt", "DD"}});
  part({{"B/c.txt", "ccccc"}});
  // The faults in B do not hold up the workflow; the tenant reaches "complete" and they show only
  // in the accounting and the verdict.
  EXPECT_EQ(Patch(id, core::Json{{"status", "completed"}})["action"], "complete");

  auto tenant = srv_->State()["tenants"][0];
  EXPECT_EQ(tenant["declared_skips"], core::Json::array({"A/big.iso"}));
  auto a = tenant["units"][0]["accounting"];
  EXPECT_EQ(tenant["units"][0]["verdict"], "ok");
  // The skipped big.iso is part of the expected 3, which gives 2 received and 1 skipped with
  // nothing missing.
  EXPECT_EQ(a["expected"], 3);
  EXPECT_EQ(a["received"], 2);
  EXPECT_EQ(a["missing"], 0);
  EXPECT_EQ(a["skipped_paths"], core::Json::array({"big.iso"}));
  EXPECT_EQ(a["clean"], true);
  auto b = tenant["units"][1]["accounting"];
  // Only c.txt counts, and just once although it came twice. The content "DD" has the size of "dd"
  // but another CRC-32, so d.txt is listed as mismatched under its archive name and also as
  // missing.
  EXPECT_EQ(b["received"], 1);
  EXPECT_EQ(b["duplicated_paths"], core::Json::array({"c.txt"}));
  EXPECT_EQ(b["mismatched_paths"], core::Json::array({"B/d.txt"}));
  EXPECT_EQ(b["missing_paths"], core::Json::array({"d.txt"}));
  EXPECT_EQ(b["clean"], false);
  EXPECT_TRUE(core::HasPrefix(tenant["units"][1]["verdict"].get<std::string>(), "failed: files: 1 missing")) << tenant;
}

TEST_F(AgentsTest, CabinetDrawersAreAccountedByNameSizeAndDigest) {
  for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
           {"Drawer1/a.CCI", "doc a"}, {"Drawer1/sub/b.ccd", "doc b"}, {"Drawer1/notes.pdf", "no document"},
           {"Drawer1/empty.ccd", ""}, {"Drawer2/c.ccd", "doc c"}}) {
    std::string p = tmp_ + "/cab/" + rel;
    ASSERT_TRUE(core::MkdirAll(p.substr(0, p.rfind('/')), 0755));
    ASSERT_TRUE(core::WriteFile(p, content, 0644));
  }
  Config c = TestConfig();
  ASSERT_TRUE(UseLocalSource(c, "filecabinetcs", tmp_ + "/cab", {}));
  StartWith(c);
  token_ = AccessToken();
  auto r = Client().Post("/api/cme/agents", Bearer(token_), R"({"action":"register"})", "application/json");
  ASSERT_TRUE(r);
  auto reg = ParseBody(r);
  EXPECT_EQ(reg["source"], "filecabinetcs");
  EXPECT_EQ(reg["component_location"], tmp_ + "/cab");
  std::string id = reg["agent_id"];
  // The manifest counts documents that have content: for Drawer1 that is a.CCI and sub/b.ccd with
  // 5 bytes each. The PDF and the empty file are left out, as in the service's own listing.
  core::Json manifest{{"manifestVersion", "1.0"},
                      {"generatedAt", core::FormatRFC3339(core::WallNow())},
                      {"tenantId", "tenant-demo"},
                      {"components",
                       {{{"drawerId", "Drawer1"}, {"drawerName", "Drawer1"}, {"expectedFileCount", 2}, {"sizeBytes", 10}},
                        {{"drawerId", "Drawer2"}, {"drawerName", "Drawer2"}, {"expectedFileCount", 1}, {"sizeBytes", 5}}}}};
  UploadManifest(id, manifest);
  ASSERT_EQ(Patch(id, core::Json{{"status", "completed"}})["extract"]["id"], "Drawer1");
  // Documents are sent under the bare file name, so b.ccd arrives without its subfolder and has to
  // be matched by name, size and digest.
  auto send = [&](const std::string& name, const std::string& body) {
    std::string url = URL(id, "dms", name);
    ASSERT_EQ(Put(url, body, "application/octet-stream"), 200);
    Patch(id, core::Json{{"status", "uploaded"}, {"upload_key", KeyOf(url)}});
  };
  send("a.CCI", "doc a");
  send("b.ccd", "doc b");
  ASSERT_EQ(Patch(id, core::Json{{"status", "completed"}})["extract"]["id"], "Drawer2");
  send("c.ccd", "doc C");  // same size, other content
  EXPECT_EQ(Patch(id, core::Json{{"status", "completed"}})["action"], "complete");

  auto units = srv_->State()["tenants"][0]["units"];
  EXPECT_EQ(units[0]["verdict"], "ok");
  EXPECT_EQ(units[0]["accounting"]["expected"], 2);
  EXPECT_EQ(units[0]["accounting"]["received"], 2);
  EXPECT_EQ(units[0]["accounting"]["ignored_paths"], core::Json::array({"empty.ccd", "notes.pdf"}));
  EXPECT_EQ(units[1]["accounting"]["mismatched_paths"], core::Json::array({"c.ccd"}));
  // A document with the wrong content does not stand in for the listed one, so c.ccd is both
  // mismatched and missing.
  EXPECT_EQ(units[1]["accounting"]["missing"], 1);
  EXPECT_TRUE(core::HasPrefix(units[1]["verdict"].get<std::string>(), "failed: files: ")) << units[1];
}

TEST_F(AgentsTest, QuietAgentLosesItsWorkToOneThatAsks) {
  Config c = TestConfig();
  // With a limit of zero an agent counts as quiet as soon as another one asks, so the test can
  // have work change hands without waiting.
  c.agentStaleAfter = std::chrono::milliseconds(0);
  StartWith(c);
  token_ = AccessToken();
  // The PC lost its registration and registered again under a new id.
  std::string old = RegisterAgent(token_);
  std::string fresh = RegisterAgent(token_);
  EXPECT_EQ(Instruction(fresh)["action"], "manifest");
  UploadManifest(fresh, folderManifest("tenant-demo", {{"A", {{"a.txt", 3}}}}));
  EXPECT_EQ(Patch(fresh, core::Json{{"status", "completed"}})["extract"]["id"], "A");
  // The older agent asks and takes folder A away from the newer one, which had been given it one
  // step earlier.
  EXPECT_EQ(Instruction(old)["extract"]["id"], "A");
  // The one that lost the extract finds nothing to complete.
  EXPECT_EQ(Patch(fresh, core::Json{{"status", "completed"}})["action"], "extract");
  auto patches = srv_->State()["patches"];
  EXPECT_EQ(patches.back()["note"], "nothing to complete");
}

TEST_F(AgentsTest, UnregisterOrderedByAdmin) {
  std::string id = RegisterAgent(token_);
  auto cli = Client();
  auto denied = cli.Post("/admin/agents/" + id + "/unregister", "", "application/json");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  auto ok = cli.Post("/admin/agents/" + id + "/unregister", Bearer(srv_->AdminToken()), "", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  // The order reaches the agent as its next instruction. Unlike a deleted agent, which gets 410,
  // it is still known and answers with 200.
  EXPECT_EQ(Instruction(id)["action"], "unregister");
}

TEST_F(AgentsTest, UploadedMayAnswerNoContent) {
  Config c = TestConfig();
  c.uploadedAnswersNoContent = true;
  StartWith(c);
  token_ = AccessToken();
  std::string id = RegisterAgent(token_);
  std::string url = URL(id, "manifest");
  // The steps are written out because UploadManifest expects 200 for the "uploaded" report, which
  // gets 204 here.
  ASSERT_EQ(Put(url, core::Marshal(folderManifest("tenant-demo", {{"A", {{"a.txt", 3}}}})) + "\n", "application/json"), 200);
  Patch(id, core::Json{{"status", "uploaded"}, {"upload_key", KeyOf(url)}}, 204);
  // The option concerns the "uploaded" report only; "completed" still has to bring an instruction
  // in its body.
  EXPECT_EQ(Patch(id, core::Json{{"status", "completed"}})["action"], "extract");
}

}  // namespace
}  // namespace orlank::devservice::testing
