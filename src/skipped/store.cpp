#include "skipped/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "core/agent_folder.h"
#include "core/mutex.h"
#include "core/sysio.h"
#include "core/fs.h"
#include "core/path.h"

namespace orlank::skipped {
namespace {

core::Mutex& registerMu() {
  static core::Mutex mu;
  return mu;
}

// The register is an array of flat objects; anything nested deeper is not one
// and is refused before the decoder builds it.
constexpr int kMaxDepth = 8;

// Reads the register file whole: a regular file no larger than
// kMaxRegisterBytes. A missing file reads as empty.
core::Result<std::string> readRegister(const std::string& path) {
  auto data = core::ReadRegularFile(path, kMaxRegisterBytes);
  if (!data) {
    const auto* en = data.error().As<core::ErrnoDetail>();
    if (en != nullptr && en->code == ENOENT) return std::string();
    return core::Fail(data.error());
  }
  return data;
}

core::Error typeError(const core::Json& v, std::string_view field) {
  return core::Errorf("json: cannot unmarshal {} into Go struct field Item.{} of type string", v.type_name(),
                      field);
}

core::Result<std::vector<Item>> decode(std::string_view text) {
  auto parsed = core::ParseJSON(text, kMaxDepth);
  if (!parsed) return core::Fail(parsed.error());
  std::vector<Item> items;
  if (parsed->is_null()) return items;
  if (!parsed->is_array()) {
    return core::Failf("json: cannot unmarshal {} into Go value of type []skipped.Item", parsed->type_name());
  }
  items.reserve(parsed->size());
  for (const auto& v : *parsed) {
    Item item;
    if (v.is_null()) {
      items.push_back(item);
      continue;
    }
    if (!v.is_object()) {
      return core::Failf("json: cannot unmarshal {} into Go value of type skipped.Item", v.type_name());
    }
    for (auto [key, field] : {std::pair{"extractId", &item.extractID}, std::pair{"path", &item.path},
                              std::pair{"reason", &item.reason}, std::pair{"tenantId", &item.tenantID}}) {
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) continue;
      if (!it->is_string()) return core::Fail(typeError(*it, key));
      *field = it->get<std::string>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The first item of each key, in order, appended to out.
void addUnique(std::vector<Item>& out, std::unordered_set<std::string>& seen, const std::vector<Item>& items) {
  for (const auto& item : items) {
    if (seen.insert(item.extractID + "|" + item.path).second) out.push_back(item);
  }
}

core::Result<std::vector<Item>> loadUnlocked() {
  auto path = FilePath();
  if (!path) return core::Fail(path.error());
  auto data = readRegister(*path);
  if (!data) return core::Fail(data.error());
  if (data->empty()) return std::vector<Item>{};
  return decode(*data);
}

// items == nullptr writes null.
core::Status saveLocked(const std::vector<Item>* items) {
  auto path = FilePath();
  if (!path) return core::Fail(path.error());
  std::string text = "null";
  if (items != nullptr) {
    core::Json arr = core::Json::array();
    for (const auto& item : *items) arr.push_back(item);
    text = core::MarshalIndent(arr);
  }
  return core::WriteFileAtomic(*path, text, 0600);
}

}  // namespace

void to_json(core::Json& j, const Item& item) {
  j = core::Json::object();
  j["extractId"] = item.extractID;
  j["path"] = item.path;
  j["reason"] = item.reason;
  j["tenantId"] = item.tenantID;
}

core::Result<std::string> FilePath() {
  auto dir = core::AgentDataDir();
  if (!dir) return core::Fail(dir.error());
  if (auto st = core::MkdirAll(*dir, 0700); !st) return core::Fail(st.error());
  return core::JoinPath(*dir, "skipped.json");
}

core::Result<std::vector<Item>> Load() {
  core::MutexLock lk(registerMu());
  return loadUnlocked();
}

core::Status Append(const std::vector<Item>& items) {
  if (items.empty()) return core::Ok();
  core::MutexLock lk(registerMu());
  auto existing = loadUnlocked();
  if (!existing) return core::Fail(existing.error());
  std::vector<Item> merged;
  merged.reserve(existing->size() + items.size());
  std::unordered_set<std::string> seen;
  addUnique(merged, seen, *existing);
  addUnique(merged, seen, items);
  return saveLocked(&merged);
}

core::Status Replace(const std::optional<std::vector<Item>>& items) {
  core::MutexLock lk(registerMu());
  if (!items) return saveLocked(nullptr);
  std::vector<Item> unique;
  std::unordered_set<std::string> seen;
  addUnique(unique, seen, *items);
  return saveLocked(&unique);
}

core::Result<std::vector<Item>> LoadTenant(const std::string& tenantID) {
  auto all = Load();
  if (!all) return core::Fail(all.error());
  if (tenantID.empty()) return all;
  std::vector<Item> out;
  for (auto& it : *all) {
    if (it.tenantID == tenantID) out.push_back(std::move(it));
  }
  return out;
}

core::Status ClearTenant(const std::string& tenantID) {
  if (tenantID.empty()) return Replace(std::nullopt);
  auto all = Load();
  if (!all) return core::Fail(all.error());
  std::vector<Item> keep;
  for (auto& it : *all) {
    if (it.tenantID != tenantID) keep.push_back(std::move(it));
  }
  return Replace(keep);
}

}  // namespace orlank::skipped
