/*
 * Keeps the agent's settings as JSON in config.json in the agent's data folder. LoadConfig reads
 * and decodes the file, carries over an older key and fills in missing preferences; SaveConfig
 * encodes a record and replaces the file. Store holds the record in memory under mu_ and also
 * saves under that lock, so writes reach the disk in the order of the changes.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/agent_folder.h"
#include "core/mutex.h"
#include "core/sysio.h"
#include "core/fs.h"
#include "core/path.h"
#include "logging/logger.h"

namespace orlank::config {

using core::Json;

core::Result<bool> AppConfig::GetPreference(const std::string& key) const {
  // No map at all gives false for every key; the built-in default below applies only once a map
  // exists. An empty map thus gives true for kKeepComputerAwake and false for other keys.
  if (!preferences) return false;
  auto it = preferences->find(key);
  if (it != preferences->end()) return it->second;
  return key == kKeepComputerAwake;
}

void AppConfig::SetPreference(const std::string& key, bool value) {
  if (!preferences) preferences.emplace();
  (*preferences)[key] = value;
}

// Preferences and the upload limit belong to the user rather than to the registration, and stay.
void AppConfig::ClearAgentState() {
  agentID.clear();
  source.clear();
  sourcePath.clear();
}

AppConfig DefaultConfig() {
  AppConfig c;
  c.preferences = std::map<std::string, bool>{{kKeepComputerAwake, true}, {kEnableDebugTools, false}};
  return c;
}

core::Result<std::string> GetConfigPath() {
  auto dir = core::AgentDataDir();
  if (!dir) return core::Fail(dir.error());
  // Created here for loading and saving alike, open to the owner only.
  if (auto st = core::MkdirAll(*dir, 0700); !st) return core::Fail(st.error());
  return core::JoinPath(*dir, "config.json");
}

// Values that are empty or equal to the default are left out, so a blank record becomes an empty
// object. DecodeConfig gives an absent key its default again, which keeps the round trip intact.
std::string EncodeConfig(const AppConfig& c) {
  Json j = Json::object();
  if (c.preferences && !c.preferences->empty()) {
    Json prefs = Json::object();
    for (const auto& [k, v] : *c.preferences) prefs[k] = v;  // std::map: ascending byte order
    j["preferences"] = prefs;
  }
  if (!c.agentID.empty()) j["agent_id"] = c.agentID;
  if (!c.source.empty()) j["source"] = c.source;
  if (!c.sourcePath.empty()) j["source_path"] = c.sourcePath;
  if (c.uploadLimit != UploadLimitSetting{}) j["upload_limit"] = EncodeUploadLimit(c.uploadLimit);
  return core::MarshalIndent(j, "", "  ");
}

namespace {

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// Follows the wording of Go's encoding/json: a number under agent_id gives "json: cannot unmarshal
// number into Go struct field AppConfig.agent_id of type string".
core::Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return core::Errorf("json: cannot unmarshal {} into Go struct field AppConfig.{} of type {}",
                      typeName(v), field, want);
}

}  // namespace

core::Json EncodeUploadLimit(const UploadLimitSetting& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["mbps"] = s.mbps;
  j["scheduled"] = s.scheduled;
  j["days"] = s.days;
  j["from"] = s.from;
  j["to"] = s.to;
  return j;
}

// Null, as a whole or for one member, means the default, and unknown keys are skipped. The first
// wrong type rejects the whole setting, so no half-read limit is returned.
core::Result<UploadLimitSetting> DecodeUploadLimit(const core::Json& j) {
  UploadLimitSetting s;
  if (j.is_null()) return s;
  if (!j.is_object()) return core::Fail(typeError(j, "upload_limit", "object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (v.is_null()) continue;
    const std::string field = "upload_limit." + k;
    if (k == "enabled" || k == "scheduled") {
      if (!v.is_boolean()) return core::Fail(typeError(v, field, "bool"));
      (k == "enabled" ? s.enabled : s.scheduled) = v.get<bool>();
    } else if (k == "mbps") {
      if (!v.is_number()) return core::Fail(typeError(v, field, "float64"));
      s.mbps = v.get<double>();
    } else if (k == "days") {
      if (!v.is_array()) return core::Fail(typeError(v, field, "[]int"));
      // The stored list replaces the default days instead of adding to them.
      s.days.clear();
      for (const auto& d : v) {
        // A float is refused even when whole: 2.0 fails where 2 passes.
        if (!d.is_number_integer()) return core::Fail(typeError(d, field, "int"));
        s.days.push_back(d.get<int>());
      }
    } else if (k == "from" || k == "to") {
      if (!v.is_string()) return core::Fail(typeError(v, field, "string"));
      (k == "from" ? s.from : s.to) = v.get<std::string>();
    }
  }
  return s;
}

core::Result<AppConfig> DecodeConfig(std::string_view data) {
  auto parsed = core::ParseJSON(data);
  if (!parsed) return core::Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) {
    if (j.is_null()) return AppConfig{};
    return core::Fail(core::Errorf("json: cannot unmarshal {} into Go value of type config.AppConfig", typeName(j)));
  }
  AppConfig c;
  std::optional<core::Error> firstErr;
  // Decoding goes on after a bad field but keeps only the first error. With numbers under both
  // agent_id and source, in that order, agent_id is reported. One error is enough to withhold the
  // record.
  auto note = [&](core::Error e) {
    if (!firstErr) firstErr = std::move(e);
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "preferences") {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        note(typeError(v, "preferences", "map[string]bool"));
        continue;
      }
      std::map<std::string, bool> prefs;
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (p.value().is_boolean()) {
          prefs[p.key()] = p.value().get<bool>();
        } else if (p.value().is_null()) {
          prefs[p.key()] = false;
        } else {
          note(typeError(p.value(), "preferences", "bool"));
        }
      }
      // Set even when the object was empty, so "preferences": {} differs from a missing key.
      c.preferences = std::move(prefs);
      continue;
    }
    if (k == "upload_limit") {
      auto lim = DecodeUploadLimit(v);
      if (!lim) {
        note(lim.error());
      } else {
        c.uploadLimit = std::move(*lim);
      }
      continue;
    }
    // Picks the member to fill, so the three text settings share one null and type check.
    std::string* field = k == "agent_id" ? &c.agentID
                         : k == "source" ? &c.source
                         : k == "source_path" ? &c.sourcePath
                                              : nullptr;
    if (field == nullptr || v.is_null()) continue;  // unknown keys are ignored
    if (!v.is_string()) {
      note(typeError(v, k, "string"));
      continue;
    }
    *field = v.get<std::string>();
  }
  if (firstErr) return core::Fail(*firstErr);
  return c;
}

core::Result<AppConfig> LoadConfig() {
  auto path = GetConfigPath();
  if (!path) return core::Fail(path.error());
  // Lstat does not follow links, so a dangling link is not taken for a missing file. Only ENOENT
  // means a first start with defaults, which are not written here; other failures are left for the
  // read below to report.
  if (auto info = core::Lstat(*path); !info) {
    auto* e = info.error().As<core::ErrnoDetail>();
    if (e != nullptr && e->code == ENOENT) return DefaultConfig();
  }
  auto data = core::ReadRegularFile(*path, kMaxConfigFileBytes);
  if (!data) {
    const core::Error& e = data.error();
    if (e.Is(core::kErrNotRegularFile) || e.Is(core::kErrFileTooLarge)) {
      // Not a settings file at all: moved aside as it is (a link stays a
      // link, a large file is not copied), so the save that follows at
      // start-up writes a fresh one instead of writing into it.
      std::string bad = *path + ".bad";
      if (core::sys::Rename(*path, bad) == 0) {
        logging::Printf("config: {}; moved it to {}", e, bad);
      } else {
        logging::Printf("config: {}; could not move it aside: {}", e,
                        core::PathError("rename", *path, errno));
      }
    }
    return core::Fail(e);
  }
  auto rec = DecodeConfig(*data);
  if (!rec) {
    std::string bad = *path + ".bad";
    // A copy this time: the original stays in place until a save replaces it. If the copy fails,
    // the caller still gets the decoding error.
    if (core::WriteFile(bad, *data, 0600)) {
      logging::Printf("config: kept the unreadable settings file as {}", bad);
    }
    return core::Fail(rec.error());
  }
  AppConfig c = std::move(*rec);
  if (c.sourcePath.empty()) {
    // DecodeConfig ignores source_paths, so the text is parsed again to look for it. The first
    // non-empty string in file order becomes sourcePath: {"a": null, "b": "", "c": "/data"} gives
    // "/data". One value that is neither string nor null rules out the whole object.
    auto raw = core::ParseJSON(*data);
    if (raw && raw->is_object() && raw->contains("source_paths")) {
      const Json& sp = (*raw)["source_paths"];
      bool allStrings = sp.is_object();
      if (allStrings) {
        for (const auto& v : sp) allStrings = allStrings && (v.is_string() || v.is_null());
      }
      if (allStrings) {
        for (const auto& v : sp) {
          if (v.is_string() && !v.get<std::string>().empty()) {
            c.sourcePath = v.get<std::string>();
            break;
          }
        }
        // Saved at once, so the next load finds source_path and skips this step. If the save
        // fails, that load simply repeats it.
        if (!c.sourcePath.empty()) (void)SaveConfig(c);
      }
    }
  }
  if (!c.preferences) c.preferences.emplace();
  // try_emplace adds only what is missing, so a stored false survives.
  c.preferences->try_emplace(kKeepComputerAwake, true);
  c.preferences->try_emplace(kEnableDebugTools, false);
  return c;
}

core::Status SaveConfig(const AppConfig& c) {
  auto path = GetConfigPath();
  if (!path) return core::Fail(path.error());
  return core::WriteFileAtomic(*path, EncodeConfig(c), 0600);
}

AppConfig Store::Get() const {
  core::MutexLock lk(mu_);
  return rec_;
}

// fn runs with mu_ held and must not call back into this Store. When the save fails, the change
// stays in memory and the error goes to the caller.
core::Status Store::Update(const std::function<void(AppConfig&)>& fn) {
  core::MutexLock lk(mu_);
  fn(rec_);
  return SaveConfig(rec_);
}

// Changes memory only; the next Save or Update writes it out.
void Store::Modify(const std::function<void(AppConfig&)>& fn) {
  core::MutexLock lk(mu_);
  fn(rec_);
}

core::Status Store::Save() {
  core::MutexLock lk(mu_);
  return SaveConfig(rec_);
}

}  // namespace orlank::config
