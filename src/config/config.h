// The settings store: "config.json" in <app-data>/OrlankFileMigration.
//
// AppConfig is the record; LoadConfig/SaveConfig read and write the file in
// its fixed format (two-space indented JSON, empty fields left out, no final
// newline). Saves are crash-safe: a temporary file beside "config.json" is
// flushed and renamed over it.
//
// Two holders use the settings: the App (preferences, source folder) and the
// account service (agent ID, source kind). They share one Store, so a save by
// either writes the latest value of every field and neither can put back a
// value the other has since replaced. Store is thread-safe; its lock is held
// while the file is written so saves land in the order they were made.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"

namespace orlank::config {

inline constexpr const char* kKeepComputerAwake = "keep_computer_awake";
inline constexpr const char* kEnableDebugTools = "enable_debug_tools";

// The user's upload speed limit ("upload_limit"), off by default: a rate in
// megabits per second, optionally only during hours of chosen weekdays
// (local time; a window whose end is not after its start crosses midnight).
// The key is left out of the file while the setting equals the default, so
// files written before it existed read back the same.
struct UploadLimitSetting {
  bool enabled = false;                 // "enabled"
  double mbps = 10;                     // "mbps"
  bool scheduled = false;               // "scheduled": only during the hours
  std::vector<int> days{1, 2, 3, 4, 5};  // "days": 0 = Sunday ... 6 = Saturday
  std::string from = "08:00";           // "from", local "HH:MM"
  std::string to = "18:00";             // "to", local "HH:MM"

  bool operator==(const UploadLimitSetting&) const = default;
};
core::Json EncodeUploadLimit(const UploadLimitSetting& s);
// Members missing from j keep their defaults; a member of the wrong type
// fails, naming it. Values are not range-checked here (the App does that
// before applying).
core::Result<UploadLimitSetting> DecodeUploadLimit(const core::Json& j);

struct AppConfig {
  // nullopt: no preference map at all (GetPreference then answers false).
  std::optional<std::map<std::string, bool>> preferences;
  std::string agentID;
  std::string source;
  std::string sourcePath;
  UploadLimitSetting uploadLimit;

  // Absent key: true for "keep_computer_awake", false otherwise; no map: false.
  core::Result<bool> GetPreference(const std::string& key) const;
  void SetPreference(const std::string& key, bool value);
  const std::string& GetAgentID() const { return agentID; }
  void SetAgentID(std::string id) { agentID = std::move(id); }
  const std::string& GetSource() const { return source; }
  void SetSource(std::string s) { source = std::move(s); }
  const std::string& GetSourcePath() const { return sourcePath; }
  void SetSourcePath(std::string p) { sourcePath = std::move(p); }
  // Empties agentID, source and sourcePath; the preferences stay.
  void ClearAgentState();

  bool operator==(const AppConfig&) const = default;
};

// A record with the two default preferences and nothing else.
AppConfig DefaultConfig();

// The full path of "config.json"; creates its folder (0700).
core::Result<std::string> GetConfigPath();
// The file's bytes for a record.
std::string EncodeConfig(const AppConfig& c);
// Decodes the file's bytes (without the old-key migration or the defaults).
core::Result<AppConfig> DecodeConfig(std::string_view data);

// The settings file is a few hundred bytes; anything beyond this is not one.
inline constexpr int64_t kMaxConfigFileBytes = 1 << 20;

// Loads the record: defaults when the file is missing; the old "source_paths"
// key migrated (and saved at once) when "source_path" is empty; absent
// preference defaults added in memory. A file that cannot be decoded (JSON
// nested deeper than core::kMaxJSONDepth included) is copied to
// "config.json.bad" before the error is returned, so the save that follows at
// start-up does not lose it. A "config.json" that is not a regular file (a
// FIFO, a link to a device) or is larger than kMaxConfigFileBytes is never
// read on: it is renamed to "config.json.bad" as it is and the error
// (core::kErrNotRegularFile, core::kErrFileTooLarge) returned.
core::Result<AppConfig> LoadConfig();
core::Status SaveConfig(const AppConfig& c);

// The one settings record both holders share.
class Store {
 public:
  explicit Store(AppConfig initial = {}) : rec_(std::move(initial)) {}
  AppConfig Get() const;
  // Applies fn to the record and saves the whole record; the change stays in
  // memory when the save fails.
  core::Status Update(const std::function<void(AppConfig&)>& fn);
  // Applies fn without saving.
  void Modify(const std::function<void(AppConfig&)>& fn);
  // Saves the record as it is.
  core::Status Save();

 private:
  mutable core::Mutex mu_;
  AppConfig rec_ GUARDED_BY(mu_);
};

}  // namespace orlank::config
