/*
 * Builds the service's settings by laying a JSON object over the built-in demo values and refusing
 * input that breaks a rule. Loading a file reads the text, parses it and hands the object to
 * ParseConfig, which takes the plain keys first, then the user and tenant lists, and last checks
 * how those fit together. Pointing a tenant at a local source is a separate step on an already
 * filled Config, and it applies the same path rule to expected skips as the parser does.
 */
#include "devservice/config.h"

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"

namespace orlank::devservice {

Config Config::Demo() {
  Config c;
  // The braces fill User and Tenant by position, so inserting or reordering fields in either
  // struct shifts these values.
  c.users.push_back(User{"demo@orlank.example", "demo", "Demo User", "entity-demo-1", "tenant-demo"});
  c.users.push_back(User{"empty@orlank.example", "demo", "No Workload", "entity-empty-1", "tenant-empty"});
  c.tenants.push_back(Tenant{"tenant-demo", "Demo Accounting", true, "filefolders", "", 0, "", {}});
  c.tenants.push_back(Tenant{"tenant-empty", "Tenant Without Workload", false, "filefolders", "", 0, "", {}});
  c.updates = core::Json::array({core::Json{{"version", "1.5.4"},
                                            {"level", "normal"},
                                            {"date", "2025-01-15"},
                                            {"releaseNotes", "Current release."}}});
  return c;
}

namespace {

template <class T>
core::Status take(const core::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // Absent and null both leave out untouched, which is how the caller's default survives.
  if (it == j.end() || it->is_null()) return core::Ok();
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return core::Failf("config: {} has the wrong type", key);
  }
  return core::Ok();
}

core::Status takeMillis(const core::Json& j, const char* key, std::chrono::milliseconds& out) {
  // Starting from the current value keeps the default when the key is absent. Zero is accepted;
  // only negative values are refused.
  int64_t ms = out.count();
  if (auto st = take(j, key, ms); !st) return st;
  if (ms < 0) return core::Failf("config: {} must not be negative", key);
  out = std::chrono::milliseconds(ms);
  return core::Ok();
}

// Tenant ids and the bucket name become folder names under the data folder.
bool safeSegment(const std::string& s) {
  // Dots are allowed characters, so the names for a folder itself and its parent would pass the
  // loop below and need this test of their own. A slash fails in the loop.
  if (s.empty() || s == "." || s == "..") return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

core::Result<Config> ParseConfig(const core::Json& j) {
  if (!j.is_object()) return core::Fail("config: not a JSON object");
  Config c = Config::Demo();
  core::Status st;
  // Keeps the first error and drops later ones. A failed check does not stop the parsing by
  // itself, so st has to be tested after a run of them.
  auto check = [&](core::Status s) {
    if (!s && st) st = s;
  };
  check(take(j, "host", c.host));
  check(take(j, "port", c.port));
  check(take(j, "client_secret", c.clientSecret));
  check(take(j, "auto_approve", c.autoApprove));
  check(take(j, "auto_sign_in", c.autoSignIn));
  check(take(j, "uploaded_answers_no_content", c.uploadedAnswersNoContent));
  check(take(j, "access_log", c.accessLog));
  check(take(j, "admin_token", c.adminToken));
  check(take(j, "data_dir", c.dataDir));
  check(take(j, "bucket", c.bucket));
  check(take(j, "signing_key", c.signingKey));
  check(take(j, "downloads_dir", c.downloadsDir));
  check(takeMillis(j, "access_token_ttl_ms", c.accessTokenLifetime));
  check(takeMillis(j, "refresh_token_ttl_ms", c.refreshTokenLifetime));
  check(takeMillis(j, "code_ttl_ms", c.codeLifetime));
  check(takeMillis(j, "upload_url_ttl_ms", c.uploadURLLifetime));
  check(takeMillis(j, "processing_time_ms", c.processingTime));
  check(takeMillis(j, "agent_stale_after_ms", c.agentStaleAfter));
  if (!st) return core::Fail(st.error());
  if (auto it = j.find("updates"); it != j.end()) {
    // Unlike the keys read through take, a null here is an error; the same holds for users and
    // tenants.
    if (!it->is_array()) return core::Fail("config: updates must be an array");
    c.updates = *it;
  }
  if (auto it = j.find("users"); it != j.end()) {
    if (!it->is_array()) return core::Fail("config: users must be an array");
    // A given list replaces the demo users instead of adding to them, and an empty array leaves
    // none.
    c.users.clear();
    for (const auto& u : *it) {
      if (!u.is_object()) return core::Fail("config: a user must be an object");
      User user;
      check(take(u, "email", user.email));
      check(take(u, "password", user.password));
      check(take(u, "name", user.name));
      check(take(u, "entity_id", user.entityID));
      check(take(u, "tenant_id", user.tenantID));
      if (user.email.empty() || user.tenantID.empty())
        return core::Fail("config: a user needs email and tenant_id");
      c.users.push_back(std::move(user));
    }
  }
  if (auto it = j.find("tenants"); it != j.end()) {
    if (!it->is_array()) return core::Fail("config: tenants must be an array");
    c.tenants.clear();
    for (const auto& t : *it) {
      if (!t.is_object()) return core::Fail("config: a tenant must be an object");
      Tenant tenant;
      check(take(t, "id", tenant.id));
      check(take(t, "name", tenant.name));
      check(take(t, "workload", tenant.workload));
      check(take(t, "source", tenant.source));
      check(take(t, "component_location", tenant.componentLocation));
      check(take(t, "intermediary_depth", tenant.intermediaryDepth));
      check(take(t, "source_path", tenant.sourcePath));
      check(take(t, "expected_skips", tenant.expectedSkips));
      for (const auto& p : tenant.expectedSkips) {
        if (!CleanRelativePath(p)) return core::Failf("config: tenant {}: expected skip {} is not a clean relative path", tenant.id, core::Quote(p));
      }
      // An absent id is still empty here and is refused as well, while an absent source has kept
      // the default filefolders and passes the next test.
      if (!safeSegment(tenant.id)) return core::Fail("config: a tenant id must be letters, digits, '.', '_' or '-'");
      if (tenant.source != "filefolders" && tenant.source != "filecabinetcs")
        return core::Failf("config: tenant {}: unknown source {}", tenant.id, tenant.source);
      c.tenants.push_back(std::move(tenant));
    }
  }
  // Catches wrong types met inside the user and tenant objects, which were read after the earlier
  // test of st.
  if (!st) return core::Fail(st.error());
  if (!safeSegment(c.bucket)) return core::Fail("config: the bucket must be letters, digits, '.', '_' or '-'");
  // Runs last because either list may have been replaced. A file that gives tenants without
  // tenant-demo but no users fails here, since the demo user still names tenant-demo; one that
  // gives only users must name tenant-demo or tenant-empty.
  for (const auto& u : c.users) {
    bool found = false;
    for (const auto& t : c.tenants) found = found || t.id == u.tenantID;
    if (!found) return core::Failf("config: user {} names an unknown tenant {}", u.email, u.tenantID);
  }
  return c;
}

bool CleanRelativePath(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  // Whole elements are compared: docs/../a.pdf is refused for its second element, while a name
  // such as ..a passes.
  for (const auto& seg : core::Split(p, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

// The checks all come before the first write to the tenant, so an error leaves c as it was.
core::Status UseLocalSource(Config& c, const std::string& kind, const std::string& path,
                            const std::vector<std::string>& expectedSkips) {
  if (kind != "filefolders" && kind != "filecabinetcs")
    return core::Failf("source kind {} is not filefolders or filecabinetcs", core::Quote(kind));
  Tenant* t = nullptr;
  for (auto& cand : c.tenants) {
    if (cand.workload && t == nullptr) t = &cand;
  }
  if (t == nullptr) return core::Fail("no tenant with workload");
  // An absolute path keeps its meaning if the process later changes its working directory.
  auto abs = core::AbsPath(path);
  if (!abs) return core::Fail(abs.error());
  auto info = core::Stat(*abs);
  if (!info || !info->IsDir()) return core::Failf("{} is not a folder", *abs);
  for (const auto& p : expectedSkips) {
    if (!CleanRelativePath(p)) return core::Failf("expected skip {} is not a clean relative path", core::Quote(p));
  }
  t->source = kind;
  t->sourcePath = *abs;
  // Switching to filefolders clears a location set before.
  t->componentLocation = kind == "filecabinetcs" ? *abs : "";
  // Appended, so skips already configured for the tenant stay; a second call with the same list
  // stores it twice.
  t->expectedSkips.insert(t->expectedSkips.end(), expectedSkips.begin(), expectedSkips.end());
  return core::Ok();
}

core::Result<Config> LoadConfigFile(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return core::Fail(core::Wrap("config", text.error()));
  auto j = core::ParseJSON(*text);
  if (!j) return core::Fail(core::Wrap("config " + path, j.error()));
  return ParseConfig(*j);
}

}  // namespace orlank::devservice
