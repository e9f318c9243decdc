/*
 * Parses, stores and hands out injected faults. Fault::FromJSON checks a request's fields against
 * its kind, Arm appends the result to a list kept in arming order, and the request side then asks
 * Take for a counted fault or Dropping for a timed one. Both of those add to the served_ tally,
 * which outlives the faults themselves. The list and the tally share one mutex, and State and
 * Served copy them out as JSON under it.
 */
#include "devservice/faults.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orlank::devservice {
namespace {

// Used in both directions: FromJSON looks a name up here, and kindName goes back from kind to
// name. The size is spelt out, so a new FaultKind needs an entry and a larger number; without an
// entry it can't be parsed and prints as an empty name.
constexpr std::array<std::pair<FaultKind, std::string_view>, 14> kNames{{
    {FaultKind::PutStatus, "put_status"},
    {FaultKind::PutDrop, "put_drop"},
    {FaultKind::Delay, "delay"},
    {FaultKind::ExpiredURLs, "expired_urls"},
    {FaultKind::API401, "api_401"},
    {FaultKind::Register409, "register_409"},
    {FaultKind::InstructionStatus, "instruction_status"},
    {FaultKind::PutEarlyOK, "put_early_ok"},
    {FaultKind::AgentListStatus, "agent_list_status"},
    {FaultKind::Drop, "drop"},
    {FaultKind::InstructionNotJSON, "instruction_not_json"},
    {FaultKind::InstructionOversized, "instruction_oversized"},
    {FaultKind::PutRedirect, "put_redirect"},
    {FaultKind::PutDrip, "put_drip"},
}};

// The faults of an upload to storage: scoped to an upload type.
bool isPutKind(FaultKind k) {
  return k == FaultKind::PutStatus || k == FaultKind::PutDrop || k == FaultKind::PutEarlyOK ||
         k == FaultKind::PutRedirect || k == FaultKind::PutDrip;
}

std::string_view kindName(FaultKind k) {
  for (const auto& [kind, name] : kNames) {
    if (kind == k) return name;
  }
  return "";
}

// A field that is absent or not an integer yields the default instead of an error, so a count of
// "3" in quotes is read as def.
int64_t intField(const core::Json& j, const char* key, int64_t def) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return def;
  return it->get<int64_t>();
}

}  // namespace

core::Result<Fault> Fault::FromJSON(const core::Json& j) {
  if (!j.is_object()) return core::Fail("fault must be a JSON object");
  auto kit = j.find("kind");
  if (kit == j.end() || !kit->is_string()) return core::Fail("fault needs a kind");
  Fault f;
  bool known = false;
  for (const auto& [kind, name] : kNames) {
    if (name == kit->get<std::string>()) {
      f.kind = kind;
      known = true;
    }
  }
  if (!known) return core::Failf("unknown fault kind {}", kit->get<std::string>());
  f.count = static_cast<int>(intField(j, "count", 1));
  if (f.count < 1) return core::Fail("count must be at least 1");
  f.status = static_cast<int>(intField(j, "status", 0));
  f.delay = std::chrono::milliseconds(intField(j, "delay_ms", 0));
  f.afterBytes = intField(j, "after_bytes", 0);
  // A missing or non-string scope leaves the default "any", which passes the scope checks below.
  if (auto it = j.find("scope"); it != j.end() && it->is_string()) f.scope = it->get<std::string>();
  f.duration = std::chrono::milliseconds(intField(j, "duration_ms", 0));
  switch (f.kind) {
    case FaultKind::AgentListStatus:
      if (f.status < 100 || f.status > 599) return core::Fail("agent_list_status needs a status from 100 to 599");
      break;
    case FaultKind::Drop:
      if (f.duration.count() <= 0) return core::Fail("drop needs a positive duration_ms");
      break;
    case FaultKind::PutStatus:
      if (f.status < 100 || f.status > 599) return core::Fail("put_status needs a status from 100 to 599");
      break;
    case FaultKind::InstructionStatus:
      // An absent status arrives here as 0 and becomes 503; any other value must already be a 5xx.
      if (f.status == 0) f.status = 503;
      if (f.status < 500 || f.status > 599) return core::Fail("instruction_status needs a 5xx status");
      break;
    case FaultKind::PutDrip:
      if (f.delay.count() <= 0) return core::Fail("put_drip needs a positive delay_ms");
      break;
    case FaultKind::Delay:
      if (f.delay.count() <= 0) return core::Fail("delay needs a positive delay_ms");
      if (f.scope != "api" && f.scope != "put" && f.scope != "any")
        return core::Fail("delay scope must be api, put or any");
      break;
    case FaultKind::PutDrop:
    case FaultKind::PutEarlyOK:
      if (f.afterBytes < 0) return core::Fail("after_bytes must not be negative");
      break;
    default:
      break;
  }
  // Only put faults are held to the upload types. Delay was checked in the switch, and the other
  // kinds keep whatever scope they were given because Take doesn't look at it for them.
  if (isPutKind(f.kind) && f.scope != "any" && f.scope != "manifest" && f.scope != "package" && f.scope != "dms" &&
      f.scope != "log") {
    return core::Failf("{} scope must be an upload type or any", kindName(f.kind));
  }
  return f;
}

// Writes just the fields that matter to the kind, so a state dump shows no meaningless zeros.
core::Json Fault::ToJSON() const {
  core::Json j{{"kind", std::string(kindName(kind))}, {"count", count}};
  if (status != 0) j["status"] = status;
  if (kind == FaultKind::Delay) {
    j["delay_ms"] = delay.count();
    j["scope"] = scope;
  }
  if (kind == FaultKind::PutDrop || kind == FaultKind::PutEarlyOK) j["after_bytes"] = afterBytes;
  if (isPutKind(kind)) j["scope"] = scope;
  if (kind == FaultKind::PutDrip) j["delay_ms"] = delay.count();
  if (kind == FaultKind::Drop) {
    j["duration_ms"] = duration.count();
    // An expired drop stays in the list until Dropping next runs, so the difference can be
    // negative and is held at 0.
    j["remaining_ms"] = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
  }
  return j;
}

void FaultBoard::Arm(Fault f) {
  // The clock starts at arming, not at parsing, and f is still a private copy here, so no lock is
  // needed yet.
  if (f.kind == FaultKind::Drop) f.until = std::chrono::steady_clock::now() + f.duration;
  std::lock_guard lk(mu_);
  armed_.push_back(std::move(f));
}

// Disarms the faults but leaves served_ alone, so a test can still read the tally afterwards.
void FaultBoard::Clear() {
  std::lock_guard lk(mu_);
  armed_.clear();
}

std::optional<Fault> FaultBoard::Take(FaultKind kind, std::string_view scope) {
  std::lock_guard lk(mu_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (it->kind != kind) continue;
    const bool scoped = kind == FaultKind::Delay || isPutKind(kind);
    // "any" is a wildcard on either side: a fault armed for "any" fits each request, and a caller
    // passing "any" takes a fault of whatever scope.
    if (scoped && it->scope != "any" && scope != "any" && it->scope != scope) continue;
    // The copy is made before the count drops, since erase invalidates the iterator. With a
    // put_status of count 2 armed ahead of one of count 1, two matching calls take the first and
    // the third call takes the second.
    Fault f = *it;
    if (--it->count <= 0) armed_.erase(it);
    ++served_[std::string(kindName(kind))];
    return f;
  }
  return std::nullopt;
}

// Not a plain query: each call that returns true adds one to the tally, so it should be asked once
// per request. Expired drops are erased first, so a drop that remains is still running, and
// overlapping drops last until the latest one ends.
bool FaultBoard::Dropping() {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(armed_, [&](const Fault& f) { return f.kind == FaultKind::Drop && f.until <= now; });
  const bool dropping =
      std::any_of(armed_.begin(), armed_.end(), [](const Fault& f) { return f.kind == FaultKind::Drop; });
  if (dropping) ++served_[std::string(kindName(FaultKind::Drop))];
  return dropping;
}

// A kind that was never served is absent from the object, not listed as 0.
core::Json FaultBoard::Served() const {
  std::lock_guard lk(mu_);
  core::Json out = core::Json::object();
  for (const auto& [kind, n] : served_) out[kind] = n;
  return out;
}

core::Json FaultBoard::State() const {
  std::lock_guard lk(mu_);
  core::Json out = core::Json::array();
  for (const auto& f : armed_) out.push_back(f.ToJSON());
  return out;
}

}  // namespace orlank::devservice
