/*
 * Converts the API's records to and from JSON. nlohmann finds the to_json and from_json functions
 * through the record types' namespace, so the client only assigns or calls get. Reading goes
 * through the read overloads, which look a key up with field, check its type strictly and throw
 * through refuse; the client turns that into a decoding error. Keys that no record reads are
 * ignored.
 */
#include "authclient/records.h"

#include <type_traits>

namespace orlank::authclient {
namespace {

// Missing keys and null leave the field as it is; a wrong type throws
// nlohmann's type_error, which the client reports as a decoding failure.
const core::Json* field(const core::Json& j, const char* key) {
  // find on a list or string would only report "not found", and a wrong answer would pass as a
  // record of initial values.
  if (!j.is_object()) {
    throw core::Json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// readNested looks for the " (key ...)" ending, so the two must change together. Range failures
// are thrown as type_error as well, which is what readNested catches.
[[noreturn]] void refuse(const std::string& complaint, const std::string& key, const core::Json* v) {
  throw core::Json::type_error::create(302, complaint + " (key " + key + ")", v);
}

void read(const core::Json& j, const char* key, std::string& out) {
  if (const auto* v = field(j, key)) {
    if (!v->is_string()) refuse(std::string("type must be string, but is ") + v->type_name(), key, v);
    out = v->get<std::string>();
  }
}
void read(const core::Json& j, const char* key, bool& out) {
  if (const auto* v = field(j, key)) {
    // Numbers are refused too: 0 or 1 is not taken for a boolean.
    if (!v->is_boolean()) refuse(std::string("type must be boolean, but is ") + v->type_name(), key, v);
    out = v->get<bool>();
  }
}

// Integers travel on to the window, whose numbers are doubles: a value a
// double cannot hold exactly is refused rather than shown rounded, or
// negative after a wrap.
constexpr int64_t kMaxWhole = int64_t{1} << 53;

int64_t asInt(const core::Json& v, const char* key) {
  if (!v.is_number()) refuse(std::string("type must be number, but is ") + v.type_name(), key, &v);
  if (v.is_number_float()) {
    // An integer field never takes a fraction; refuse it rather than truncate.
    double d = v.get<double>();
    // Must come before the cast below, which is undefined for a double outside int64_t. Written as
    // "not inside" so that NaN is refused as well.
    if (!(d >= -static_cast<double>(kMaxWhole) && d <= static_cast<double>(kMaxWhole))) {
      refuse("number " + v.dump() + " is out of range", key, &v);
    }
    // 3.0 gives 3; 3.5 casts to 3, which differs, and is refused.
    if (d != static_cast<double>(static_cast<int64_t>(d))) refuse("number " + v.dump() + " is not an integer", key, &v);
    return static_cast<int64_t>(d);
  }
  if (v.is_number_unsigned()) {
    // Compared as unsigned, because 18446744073709551615 cast first would be -1 and pass. The
    // limit itself, 9007199254740992, is accepted.
    if (v.get<uint64_t>() > static_cast<uint64_t>(kMaxWhole)) refuse("number " + v.dump() + " is out of range", key, &v);
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  // Negative numbers from the parser arrive here, for example -5.
  const int64_t n = v.get<int64_t>();
  if (n > kMaxWhole || n < -kMaxWhole) refuse("number " + v.dump() + " is out of range", key, &v);
  return n;
}
void read(const core::Json& j, const char* key, int64_t& out) {
  if (const auto* v = field(j, key)) out = asInt(*v, key);
}
// A record inside a record: a complaint about one of its fields names the
// field by its path ("extract.files").
template <class T>
T readNested(const core::Json& v, const char* key) {
  try {
    return v.get<T>();
  } catch (const core::Json::type_error& e) {
    // The old tag is cut off because create puts a new one in front.
    std::string what = e.what();
    if (size_t close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    // " (key " is 6 characters long, so at + 6 is where the field name starts: with key "extract",
    // "(key files)" becomes "(key extract.files)". Deeper nesting adds one name per level.
    if (size_t at = what.rfind(" (key "); at != std::string::npos && what.ends_with(")")) {
      what.insert(at + 6, std::string(key) + ".");
      throw core::Json::type_error::create(302, what, &v);
    }
    // Reached when the complaint names no field, as for "extract": 5, where the value itself is
    // not an object; the outer key is then the one named.
    refuse(what, key, &v);
  }
}
template <class T>
void read(const core::Json& j, const char* key, std::optional<T>& out) {
  const auto* v = field(j, key);
  if (v == nullptr) return;
  // Integers and strings get the same checks as plain fields; nlohmann's own get<int64_t> would
  // take true, or cut 3.7 to 3. Other types go to their own from_json.
  if constexpr (std::is_same_v<T, int64_t>) {
    out = asInt(*v, key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) refuse(std::string("type must be string, but is ") + v->type_name(), key, v);
    out = v->get<std::string>();
  } else {
    out = readNested<T>(*v, key);
  }
}

}  // namespace

void to_json(core::Json& j, const AgentExtract& v) {
  j = core::Json::object();
  j["id"] = v.ID;
  j["files"] = v.Files;
}
void from_json(const core::Json& j, AgentExtract& v) {
  read(j, "id", v.ID);
  read(j, "files", v.Files);
  // -1 is a valid integer for asInt but not a count. The complaint names the key, so inside an
  // instruction it reads "extract.files".
  if (v.Files < 0) refuse("number " + std::to_string(v.Files) + " is out of range", "files", &j);
}

void to_json(core::Json& j, const AgentStats& v) {
  j = core::Json::object();
  j["agents"] = v.Agents;
  j["folders_done"] = v.FoldersDone;
  j["files_done"] = v.FilesDone;
  j["folders_todo"] = v.FoldersTodo;
  j["files_todo"] = v.FilesTodo;
}
void from_json(const core::Json& j, AgentStats& v) {
  read(j, "agents", v.Agents);
  read(j, "folders_done", v.FoldersDone);
  read(j, "files_done", v.FilesDone);
  read(j, "folders_todo", v.FoldersTodo);
  read(j, "files_todo", v.FilesTodo);
}

void to_json(core::Json& j, const AgentWaitInfo& v) {
  j = core::Json::object();
  j["manifest_building"] = v.ManifestBuilding;
  j["manifest_processing"] = v.ManifestProcessing;
  // An unset counter is left out while a counter of 0 is written, so the two stay distinct.
  if (v.ManifestFoldersProcessed) j["manifest_folders_processed"] = *v.ManifestFoldersProcessed;
  if (v.ManifestEntriesProcessed) j["manifest_entries_processed"] = *v.ManifestEntriesProcessed;
}
void from_json(const core::Json& j, AgentWaitInfo& v) {
  read(j, "manifest_building", v.ManifestBuilding);
  read(j, "manifest_processing", v.ManifestProcessing);
  read(j, "manifest_folders_processed", v.ManifestFoldersProcessed);
  read(j, "manifest_entries_processed", v.ManifestEntriesProcessed);
}

void to_json(core::Json& j, const AgentInstructionResponse& v) {
  j = core::Json::object();
  j["action"] = v.Action;
  if (v.ComponentLocation) j["component_location"] = *v.ComponentLocation;
  if (v.Extract) j["extract"] = *v.Extract;
  if (v.Stats) j["stats"] = *v.Stats;
  if (v.WaitInfo) j["wait_info"] = *v.WaitInfo;
  j["intermediary_depth"] = v.IntermediaryDepth;
}
// An absent or null nested record stays unset, but a wrong type inside one fails the whole answer.
void from_json(const core::Json& j, AgentInstructionResponse& v) {
  read(j, "action", v.Action);
  read(j, "component_location", v.ComponentLocation);
  read(j, "extract", v.Extract);
  read(j, "stats", v.Stats);
  read(j, "wait_info", v.WaitInfo);
  read(j, "intermediary_depth", v.IntermediaryDepth);
}

void to_json(core::Json& j, const RegisterAgentResponse& v) {
  j = core::Json::object();
  j["agent_id"] = v.AgentID;
  j["source"] = v.Source;
  j["action"] = v.Action;
  if (v.ComponentLocation) j["component_location"] = *v.ComponentLocation;
  if (v.Extract) j["extract"] = *v.Extract;
  if (v.Stats) j["stats"] = *v.Stats;
  j["intermediary_depth"] = v.IntermediaryDepth;
}
// Reads no "wait_info", unlike the instruction record; if the answer has one, it is ignored.
void from_json(const core::Json& j, RegisterAgentResponse& v) {
  read(j, "agent_id", v.AgentID);
  read(j, "source", v.Source);
  read(j, "action", v.Action);
  read(j, "component_location", v.ComponentLocation);
  read(j, "extract", v.Extract);
  read(j, "stats", v.Stats);
  read(j, "intermediary_depth", v.IntermediaryDepth);
}

void to_json(core::Json& j, const PatchAgentRequest& v) {
  j = core::Json::object();
  j["status"] = v.Status;
  // Empty text counts as not given, so an empty message or upload key is never sent; the status is
  // written even when empty.
  if (!v.Message.empty()) j["message"] = v.Message;
  if (!v.UploadKey.empty()) j["upload_key"] = v.UploadKey;
}
void from_json(const core::Json& j, PatchAgentRequest& v) {
  read(j, "status", v.Status);
  read(j, "message", v.Message);
  read(j, "upload_key", v.UploadKey);
}

void to_json(core::Json& j, const PresignURLResponse& v) {
  j = core::Json::object();
  j["url"] = v.URL;
}
void from_json(const core::Json& j, PresignURLResponse& v) { read(j, "url", v.URL); }

}  // namespace orlank::authclient
