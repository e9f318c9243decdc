/*
 * Converts the service's records to and from JSON. Each from_json calls read once per key; read
 * finds the value through field, checks its type and assigns it, sending whole numbers through
 * asInt and records inside records through readNested. Every failure becomes a type_error whose
 * text ends in the key, and readNested relies on that ending to build the full path. Each to_json
 * starts from an empty object and leaves out optional values that are not set.
 */
#include "serviceapi/records.h"

#include <type_traits>

namespace orlank::serviceapi {
namespace {

// Missing keys and null leave the field as it is; a wrong type throws
// nlohmann's type_error, which the client reports as a decoding failure.
const core::Json* field(const core::Json& j, const char* key) {
  // Checked first because find on an array, string or number simply returns end(), so such a value
  // would pass for a record with no keys.
  if (!j.is_object()) {
    throw core::Json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  // The pointer refers into j, so it is valid only while j lives unchanged.
  return &*it;
}

// The " (key ...)" ending is a format readNested searches for, so the two must change together.
// Being noreturn lets readNested end with a call to it and no return value.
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
    if (!v->is_boolean()) refuse(std::string("type must be boolean, but is ") + v->type_name(), key, v);
    out = v->get<bool>();
  }
}

// Integers travel on to the window, whose numbers are doubles: a value a
// double cannot hold exactly is refused rather than shown rounded, or
// negative after a wrap.
constexpr int64_t kMaxWhole = int64_t{1} << 53;

// Accepts a number in any of the library's three storage forms, float, unsigned or signed, and
// returns it only within ±2^53. So 3 and 3.0 both give 3, while 3.5 and "3" are refused.
int64_t asInt(const core::Json& v, const char* key) {
  if (!v.is_number()) refuse(std::string("type must be number, but is ") + v.type_name(), key, &v);
  if (v.is_number_float()) {
    // An integer field never takes a fraction; refuse it rather than truncate.
    double d = v.get<double>();
    // Must come before the casts below, since converting a double outside int64_t's range is
    // undefined. Written as a negated "in range" test so that NaN, which fails both comparisons,
    // is refused too.
    if (!(d >= -static_cast<double>(kMaxWhole) && d <= static_cast<double>(kMaxWhole))) {
      refuse("number " + v.dump() + " is out of range", key, &v);
    }
    // The round trip through int64_t drops the fraction: 3.5 becomes 3.0, differs from d and is
    // refused.
    if (d != static_cast<double>(static_cast<int64_t>(d))) refuse("number " + v.dump() + " is not an integer", key, &v);
    return static_cast<int64_t>(d);
  }
  if (v.is_number_unsigned()) {
    // Compared while still unsigned; cast first, 2^64-1 would turn into -1 and pass a range check.
    if (v.get<uint64_t>() > static_cast<uint64_t>(kMaxWhole)) refuse("number " + v.dump() + " is out of range", key, &v);
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  // What remains is stored as signed: negative numbers from parsed text, or any int64_t put in by
  // code, hence both bounds.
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
    std::string what = e.what();
    // Cuts the library's "[json.exception.type_error.302] " prefix, because create adds a new one
    // and the text would otherwise collect one per level.
    if (size_t close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    if (size_t at = what.rfind(" (key "); at != std::string::npos && what.ends_with(")")) {
      // " (key " is six characters long, so at + 6 is where the inner key begins.
      what.insert(at + 6, std::string(key) + ".");
      throw core::Json::type_error::create(302, what, &v);
    }
    // Reached when the complaint has no key yet, as when the nested value is an array and field
    // refuses it; the outer key is then the whole path.
    refuse(what, key, &v);
  }
}
template <class T>
void read(const core::Json& j, const char* key, std::optional<T>& out) {
  const auto* v = field(j, key);
  if (v == nullptr) return;
  // Integers and strings take the same checks as the plain overloads; the library's own
  // get<int64_t> would cut off fractions and wrap large values.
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

// Assigning a fresh object discards whatever j held before.
void to_json(core::Json& j, const AgentExtract& v) {
  j = core::Json::object();
  j["id"] = v.id;
  j["files"] = v.files;
}
// Fields are written straight into v, so a throw can leave the earlier ones already changed.
void from_json(const core::Json& j, AgentExtract& v) {
  read(j, "id", v.id);
  read(j, "files", v.files);
  // Runs after the read, so a missing count is judged by the value v already had, 0 by default.
  // The key given here is just "files"; inside an instruction readNested makes it "extract.files".
  if (v.files < 0) refuse("number " + std::to_string(v.files) + " is out of range", "files", &j);
}

void to_json(core::Json& j, const AgentStats& v) {
  j = core::Json::object();
  j["agents"] = v.agents;
  j["folders_done"] = v.foldersDone;
  j["files_done"] = v.filesDone;
  j["folders_todo"] = v.foldersTodo;
  j["files_todo"] = v.filesTodo;
}
// The counts only have to be whole and within ±2^53; their sign is not checked.
void from_json(const core::Json& j, AgentStats& v) {
  read(j, "agents", v.agents);
  read(j, "folders_done", v.foldersDone);
  read(j, "files_done", v.filesDone);
  read(j, "folders_todo", v.foldersTodo);
  read(j, "files_todo", v.filesTodo);
}

void to_json(core::Json& j, const AgentWaitInfo& v) {
  j = core::Json::object();
  j["manifest_building"] = v.manifestBuilding;
  j["manifest_processing"] = v.manifestProcessing;
  // Tests whether a value is set, not what it is, so a count of 0 is still written.
  if (v.manifestFoldersProcessed) j["manifest_folders_processed"] = *v.manifestFoldersProcessed;
  if (v.manifestEntriesProcessed) j["manifest_entries_processed"] = *v.manifestEntriesProcessed;
}
void from_json(const core::Json& j, AgentWaitInfo& v) {
  read(j, "manifest_building", v.manifestBuilding);
  read(j, "manifest_processing", v.manifestProcessing);
  read(j, "manifest_folders_processed", v.manifestFoldersProcessed);
  read(j, "manifest_entries_processed", v.manifestEntriesProcessed);
}

void to_json(core::Json& j, const AgentInstructionResponse& v) {
  j = core::Json::object();
  j["action"] = v.action;
  if (v.componentLocation) j["component_location"] = *v.componentLocation;
  // The nested record is converted by its own to_json, found through its namespace.
  if (v.extract) j["extract"] = *v.extract;
  if (v.stats) j["stats"] = *v.stats;
  if (v.waitInfo) j["wait_info"] = *v.waitInfo;
  j["intermediary_depth"] = v.intermediaryDepth;
}
// The action is taken as any string, without comparing it to the known actions.
void from_json(const core::Json& j, AgentInstructionResponse& v) {
  read(j, "action", v.action);
  read(j, "component_location", v.componentLocation);
  read(j, "extract", v.extract);
  read(j, "stats", v.stats);
  read(j, "wait_info", v.waitInfo);
  read(j, "intermediary_depth", v.intermediaryDepth);
}

void to_json(core::Json& j, const RegisterAgentResponse& v) {
  j = core::Json::object();
  j["agent_id"] = v.agentID;
  j["source"] = v.source;
  j["action"] = v.action;
  if (v.componentLocation) j["component_location"] = *v.componentLocation;
  if (v.extract) j["extract"] = *v.extract;
  if (v.stats) j["stats"] = *v.stats;
  j["intermediary_depth"] = v.intermediaryDepth;
}
void from_json(const core::Json& j, RegisterAgentResponse& v) {
  read(j, "agent_id", v.agentID);
  read(j, "source", v.source);
  read(j, "action", v.action);
  read(j, "component_location", v.componentLocation);
  read(j, "extract", v.extract);
  read(j, "stats", v.stats);
  read(j, "intermediary_depth", v.intermediaryDepth);
}

void to_json(core::Json& j, const PatchAgentRequest& v) {
  j = core::Json::object();
  j["status"] = v.status;
  // An empty message or key is omitted and reads back as empty, since from_json leaves a missing
  // field alone; status is written even when empty.
  if (!v.message.empty()) j["message"] = v.message;
  if (!v.uploadKey.empty()) j["upload_key"] = v.uploadKey;
}
void from_json(const core::Json& j, PatchAgentRequest& v) {
  read(j, "status", v.status);
  read(j, "message", v.message);
  read(j, "upload_key", v.uploadKey);
}

void to_json(core::Json& j, const PresignURLResponse& v) {
  j = core::Json::object();
  j["url"] = v.url;
}
void from_json(const core::Json& j, PresignURLResponse& v) { read(j, "url", v.url); }

}  // namespace orlank::serviceapi
