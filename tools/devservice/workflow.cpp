/*
 * Tracks a migration from manifest to completion as a state machine that moves only when requests
 * arrive. Instruction and Patch find the agent, bring the tenant's phase up to date and build the
 * next instruction from it, handing out work as a side effect. Uploads reach a unit in order:
 * ReserveUpload issues a key, RecordUpload stores the checked result, and an "uploaded" Patch
 * attaches the key to the unit. A "completed" Patch then judges the attached parts. Methods ending
 * in Locked expect mu_ to be held already; it is not recursive, so they must not call the public
 * ones.
 */
#include "devservice/workflow.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "devservice/crypto.h"

namespace orlank::devservice {
namespace {

// Bounds the instruction and patch logs only. uploads_ does not pass through cap, because parts
// and manifests are found by searching it.
constexpr size_t kMaxHistory = 5000;

core::Error httpError(int code, std::string text) {
  return core::Error(std::move(text)).WithDetail(HTTPStatus{code});
}

// Indexed with the numeric value of Workflow::Phase, so the names must stay in the order of that
// enum; there is no range check.
const char* phaseName(int p) {
  static const char* kNames[] = {"manifest", "processing", "extracting", "complete"};
  return kNames[p];
}

const char* unitStateName(int s) {
  static const char* kNames[] = {"todo", "assigned", "done"};
  return kNames[s];
}

// Last part of an object key when the agent's own file name is not used. ReserveUpload has
// rejected unknown types by then and names "dms" objects itself, so the fallthrough serves "log".
std::string defaultObjectName(const std::string& type) {
  if (type == "manifest") return "manifest.json";
  if (type == "package") return "part.zip";
  return "agent.log";
}

// The name becomes the last segment of an object key, so separators, the dot names and control
// characters are refused. The limit of 255 counts bytes, not characters. The loop reads unsigned
// char because a signed one would make the bytes of non-ASCII UTF-8 text negative, and the test
// against 0x20 would refuse them.
bool validFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Drops a single oldest entry, which is enough only because it is called after each push.
void cap(core::Json& arr) {
  if (arr.size() > kMaxHistory) arr.erase(arr.begin());
}

}  // namespace

Workflow::Workflow(const Config& cfg) : cfg_(cfg) {
  for (const auto& t : cfg_.tenants) {
    tenants_[t.id].cfg = t;
    tenants_[t.id].declaredSkips.insert(t.expectedSkips.begin(), t.expectedSkips.end());
  }
}

// All paths are checked before the first one is inserted, so one bad path leaves the tenant's set
// as it was. The declaration also affects units already done when State() tallies them again, but
// not the verdict stored at completion.
core::Status Workflow::DeclareSkipped(const std::string& tenantID, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!CleanRelativePath(p))
      return core::Fail(httpError(400, fmt::format("skipped path {} is not a clean relative path", core::Quote(p))));
  }
  std::lock_guard lk(mu_);
  auto it = tenants_.find(tenantID);
  if (it == tenants_.end()) return core::Fail(httpError(404, fmt::format("tenant {} not found", core::Quote(tenantID))));
  it->second.declaredSkips.insert(paths.begin(), paths.end());
  return core::Ok();
}

// Collects the files of the current attempt's parts and compares them with the unit's listing.
// Parts are looked up under u.agent, so a finished unit must keep its agent for its tally to stay
// the same. Returns nullopt when the unit has no listing.
std::optional<Tally> Workflow::tallyLocked(const TenantState& t, const Unit& u) const {
  if (!u.work.source) return std::nullopt;
  std::vector<ReceivedFile> received;
  for (const auto& part : u.parts) {
    if (const UploadRecord* up = uploadLocked(u.agent, part)) {
      received.insert(received.end(), up->files.begin(), up->files.end());
    }
  }
  std::set<std::string> skips;
  // Declared skips are relative to the source folder, the tally's paths to the unit. For unit
  // "Smith", "Smith/2020/a.pdf" becomes "2020/a.pdf"; the trailing slash keeps "Smithson/b.pdf"
  // out.
  const std::string prefix = u.work.id + "/";
  for (const auto& p : t.declaredSkips) {
    if (core::HasPrefix(p, prefix)) skips.insert(p.substr(prefix.size()));
  }
  const MatchBy by = t.cfg.source == "filecabinetcs" ? MatchBy::FileName : MatchBy::UnitPath;
  return TallyUnit(u.work.id, *u.work.source, skips, received, by);
}

std::optional<Tenant> Workflow::TenantByID(const std::string& tenantID) const {
  std::lock_guard lk(mu_);
  auto it = tenants_.find(tenantID);
  if (it == tenants_.end()) return std::nullopt;
  return it->second.cfg;
}

// Finds a live agent and marks it as heard from, so asking for an upload URL keeps its work from
// going stale just as a poll does. Another tenant's agent gives the same 404 as an unknown one.
// The wall time is for display; the steady time decides staleness and is unaffected by changes to
// the system clock. The pointer stays good until the map entry is erased, so use it only under the
// lock.
core::Result<Workflow::Agent*> Workflow::agentLocked(const std::string& tenantID, const std::string& agentID) {
  auto it = agents_.find(agentID);
  if (it == agents_.end() || it->second.tenantID != tenantID) return core::Fail(httpError(404, "agent not found"));
  if (it->second.deleted) return core::Fail(httpError(410, "agent was unregistered"));
  it->second.lastContact = core::WallNow();
  it->second.lastSeen = Clock::now();
  return &it->second;
}

// An unknown ID counts as stale. That includes the empty manifestOwner of a new tenant, which is
// how the first agent to ask gets the manifest.
bool Workflow::staleLocked(const std::string& agentID) const {
  auto it = agents_.find(agentID);
  return it == agents_.end() || it->second.deleted || Clock::now() - it->second.lastSeen > cfg_.agentStaleAfter;
}

// Assigned units count as still to do. With one unit of 5 files done, one of 10 assigned and one
// of 7 free, the result is files_done 5, files_todo 17 and folders_todo 2.
core::Json Workflow::statsLocked(const TenantState& t) const {
  int64_t agents = 0;
  for (const auto& [id, a] : agents_) agents += (a.tenantID == t.cfg.id && !a.deleted) ? 1 : 0;
  int64_t foldersDone = 0, filesDone = 0, foldersTodo = 0, filesTodo = 0;
  for (const auto& u : t.units) {
    if (u.state == Unit::State::Done) {
      ++foldersDone;
      filesDone += u.work.files;
    } else {
      ++foldersTodo;
      filesTodo += u.work.files;
    }
  }
  return core::Json{{"agents", agents},
                    {"folders_done", foldersDone},
                    {"files_done", filesDone},
                    {"folders_todo", foldersTodo},
                    {"files_todo", filesTodo}};
}

// No timer drives the phases, so this must run before code that depends on t.phase. The checks are
// in phase order and fall through: a manifest without units goes from Processing to Complete in
// one call, since allDone stays true over an empty list.
void Workflow::advanceLocked(TenantState& t) {
  if (t.phase == Phase::Processing && Clock::now() >= t.processingUntil) t.phase = Phase::Extracting;
  if (t.phase == Phase::Extracting) {
    bool allDone = true;
    for (const auto& u : t.units) allDone = allDone && u.state == Unit::State::Done;
    if (allDone) t.phase = Phase::Complete;
  }
}

// Puts the agent's unfinished work back for others. Done units are left alone, so their parts and
// agent still support the tally. The attempt count is kept and grows at the next hand-out.
void Workflow::releaseUnitsLocked(TenantState& t, const std::string& agentID) {
  for (auto& u : t.units) {
    if (u.state == Unit::State::Assigned && u.agent == agentID) {
      u.state = Unit::State::Todo;
      u.agent.clear();
      u.parts.clear();
    }
  }
  if (t.manifestOwner == agentID) t.manifestOwner.clear();
}

// Compares by file name only, not by content. It has to run before the new part joins u.parts, or
// the part would match itself.
bool Workflow::repeatsLocked(const Unit& u, const UploadRecord& up) const {
  std::set<std::string> names;
  for (const auto& f : up.files) names.insert(f.name);
  for (const auto& part : u.parts) {
    if (const UploadRecord* earlier = uploadLocked(u.agent, part)) {
      for (const auto& f : earlier->files) {
        if (names.contains(f.name)) return true;
      }
    }
  }
  return false;
}

// Clearing the parts is what makes an attempt new: the upload records remain in uploads_, but the
// tally no longer reaches them.
void Workflow::handOutLocked(Unit& u, const std::string& agentID, const std::string& session) {
  u.state = Unit::State::Assigned;
  u.agent = agentID;
  u.parts.clear();
  u.session = session;
  ++u.attempts;
}

// Decides what the agent does next and changes state on the way: it may advance the phase, make
// the agent manifest owner or assign it a unit. A pending unregister outranks every phase, so such
// an agent gets no new work.
core::Json Workflow::instructionLocked(TenantState& t, Agent& a, const std::string& session) {
  advanceLocked(t);
  std::string action;
  core::Json extract;   // null: none
  core::Json waitInfo;  // null: none
  if (a.unregisterPending) {
    action = "unregister";
  } else {
    switch (t.phase) {
      case Phase::Manifest: {
        // The owner keeps the job across polls; another agent takes it over only once the owner is
        // gone or quiet for longer than agentStaleAfter.
        if (t.manifestOwner != a.id && staleLocked(t.manifestOwner)) t.manifestOwner = a.id;
        if (t.manifestOwner == a.id) {
          action = "manifest";
        } else {
          action = "wait";
          waitInfo = core::Json{{"manifest_building", true}, {"manifest_processing", false}};
        }
        break;
      }
      case Phase::Processing: {
        action = "wait";
        auto total = t.processingUntil - t.processingStart;
        // Progress is simulated from elapsed time. After 4 s of 10 s the fraction is 0.4, and 7
        // units show as 2 processed, since 2.8 is truncated. The minimum holds it at 1 if the end
        // passes after the phase check above.
        double frac = total.count() <= 0 ? 1.0
                                         : std::min(1.0, static_cast<double>((Clock::now() - t.processingStart).count()) /
                                                             static_cast<double>(total.count()));
        waitInfo = core::Json{{"manifest_building", false},
                              {"manifest_processing", true},
                              {"manifest_folders_processed", static_cast<int64_t>(frac * static_cast<double>(t.units.size()))},
                              {"manifest_entries_processed", static_cast<int64_t>(frac * static_cast<double>(t.manifestEntries))}};
        break;
      }
      case Phase::Extracting: {
        Unit* mine = nullptr;
        // An agent that already holds a unit gets the same one again, which is how a restarted
        // agent resumes it. New units are handed out only when this finds none, so an agent holds
        // at most one.
        for (auto& u : t.units) {
          if (u.state == Unit::State::Assigned && u.agent == a.id) mine = &u;
        }
        // Next in manifest order: a unit nobody has, else one whose agent went quiet.
        for (int pass = 0; pass < 2 && mine == nullptr; ++pass) {
          // The first pass considers only free units and the second also those of quiet agents. A
          // unit is therefore taken from another agent only when no free one is left.
          for (auto& u : t.units) {
            bool free = u.state == Unit::State::Todo ||
                        (pass == 1 && u.state == Unit::State::Assigned && staleLocked(u.agent));
            if (free) {
              handOutLocked(u, a.id, session);
              mine = &u;
              break;
            }
          }
        }
        if (mine != nullptr) {
          action = "extract";
          extract = core::Json{{"id", mine->work.id}, {"files", mine->work.files}};
        } else {
          // Live agents hold all the remaining units. The answer carries no wait_info here, unlike
          // the waits of the earlier phases.
          action = "wait";
        }
        break;
      }
      case Phase::Complete:
        action = "complete";
        break;
    }
  }
  core::Json j{{"action", action}};
  if (!t.cfg.componentLocation.empty()) j["component_location"] = t.cfg.componentLocation;
  if (!extract.is_null()) j["extract"] = extract;
  j["stats"] = statsLocked(t);
  if (!waitInfo.is_null()) j["wait_info"] = waitInfo;
  j["intermediary_depth"] = t.cfg.intermediaryDepth;
  // Kept for List and State, which report the last instruction given rather than work out a new
  // one.
  a.lastAction = action;
  a.lastExtract = extract;
  return j;
}

void Workflow::historyLocked(const std::string& agentID, std::string via, const core::Json& answer) {
  history_.push_back(core::Json{{"at", core::FormatRFC3339Nano(core::WallNow())},
                                {"agent_id", agentID},
                                {"via", std::move(via)},
                                {"instruction", answer}});
  cap(history_);
}

// Registering already yields the first instruction, so it can make the agent manifest owner or
// assign it a unit at once.
core::Result<core::Json> Workflow::Register(const User& user) {
  std::lock_guard lk(mu_);
  auto it = tenants_.find(user.tenantID);
  if (it == tenants_.end()) return core::Fail(httpError(403, "user has no tenant"));
  TenantState& t = it->second;
  if (!t.cfg.workload) return core::Fail(httpError(409, "NO_WORKLOAD"));
  Agent a;
  a.id = "agent-" + RandomHex(6);
  a.tenantID = t.cfg.id;
  a.registered = a.lastContact = core::WallNow();
  a.lastSeen = Clock::now();
  // instructionLocked must get the stored agent, not the local copy, because it records the last
  // action in it.
  Agent& stored = agents_[a.id] = a;
  core::Json instr = instructionLocked(t, stored, "");
  core::Json reg{{"agent_id", stored.id}, {"source", t.cfg.source}, {"action", instr["action"]}};
  // wait_info is not copied into the registration answer; an agent told to wait sees it at its
  // next poll.
  for (const char* k : {"component_location", "extract", "stats"}) {
    if (instr.contains(k)) reg[k] = instr[k];
  }
  reg["intermediary_depth"] = t.cfg.intermediaryDepth;
  historyLocked(stored.id, "register", reg);
  return reg;
}

core::Json Workflow::List(const std::string& tenantID) {
  std::lock_guard lk(mu_);
  core::Json out = core::Json::array();
  for (const auto& [id, a] : agents_) {
    if (a.tenantID != tenantID || a.deleted) continue;
    out.push_back(core::Json{{"agent_id", a.id},
                             {"last_contact", core::FormatRFC3339(a.lastContact)},
                             {"action", a.lastAction},
                             {"extract", a.lastExtract}});
  }
  return out;
}

core::Result<core::Json> Workflow::Instruction(const std::string& tenantID, const std::string& agentID,
                                               const std::string& session) {
  std::lock_guard lk(mu_);
  auto a = agentLocked(tenantID, agentID);
  if (!a) return core::Fail(a.error());
  core::Json instr = instructionLocked(tenants_[tenantID], **a, session);
  historyLocked(agentID, "get", instr);
  return instr;
}

// Searches newest first, so when a key was uploaded more than once the latest successful PUT
// counts. Failed PUTs and other agents' uploads are passed over. The pointer leads into a vector
// that RecordUpload may reallocate, so it must not outlive the lock.
const UploadRecord* Workflow::uploadLocked(const std::string& agentID, const std::string& key) const {
  for (auto it = uploads_.rbegin(); it != uploads_.rend(); ++it) {
    if (it->target.key == key && it->target.agentID == agentID && it->status >= 200 && it->status < 300) return &*it;
  }
  return nullptr;
}

// Returns copies, so the caller can list the folder after the lock is released. Nullopt means
// there is nothing to list again: the tenant is unknown or has no source folder, or the agent
// holds no unit with a listing.
std::optional<Workflow::UnitSource> Workflow::UnitToRelist(const std::string& tenantID,
                                                           const std::string& agentID) const {
  std::lock_guard lk(mu_);
  auto it = tenants_.find(tenantID);
  if (it == tenants_.end() || it->second.cfg.sourcePath.empty()) return std::nullopt;
  for (const auto& u : it->second.units) {
    if (u.state == Unit::State::Assigned && u.agent == agentID && u.work.source)
      return UnitSource{it->second.cfg.sourcePath, it->second.cfg.source, u.work.id};
  }
  return std::nullopt;
}

// The body's shape is checked before the lock is taken, so a malformed request neither counts as
// contact nor enters the patch log. After that, a report that doesn't fit the current state is
// logged with accepted false but still answered with an instruction; only an unknown upload key is
// an error.
core::Result<core::Json> Workflow::Patch(const std::string& tenantID, const std::string& agentID,
                                         const core::Json& body, const std::optional<UnitListing>& relisted,
                                         const std::string& session) {
  if (!body.is_object()) return core::Fail(httpError(400, "body must be a JSON object"));
  auto st = body.find("status");
  if (st == body.end() || !st->is_string()) return core::Fail(httpError(400, "status is required"));
  const std::string status = st->get<std::string>();
  if (status != "uploaded" && status != "completed" && status != "error")
    return core::Fail(httpError(400, "status must be uploaded, completed or error"));
  std::string message, key;
  if (auto m = body.find("message"); m != body.end()) {
    if (!m->is_string()) return core::Fail(httpError(400, "message must be a string"));
    message = m->get<std::string>();
  }
  if (auto k = body.find("upload_key"); k != body.end()) {
    if (!k->is_string()) return core::Fail(httpError(400, "upload_key must be a string"));
    key = k->get<std::string>();
  }
  if (status == "uploaded" && key.empty()) return core::Fail(httpError(400, "upload_key is required"));

  std::lock_guard lk(mu_);
  auto ap = agentLocked(tenantID, agentID);
  if (!ap) return core::Fail(ap.error());
  Agent& a = **ap;
  TenantState& t = tenants_[tenantID];
  advanceLocked(t);
  core::Json rec{{"at", core::FormatRFC3339Nano(core::WallNow())}, {"agent_id", agentID}, {"body", body}};
  std::string note;
  bool accepted = true;

  Unit* mine = nullptr;
  for (auto& u : t.units) {
    if (u.state == Unit::State::Assigned && u.agent == agentID) mine = &u;
  }

  if (status == "uploaded") {
    // The agent reads the key from the URL's path; on our loopback host that
    // path still carries "storage/<bucket>/".
    std::string k = key;
    // Both prefixes are optional: "/storage/<bucket>/t1/agent-x/package/000007-part.zip" and the
    // bare "t1/agent-x/package/000007-part.zip" end up as the same key. The slash must go first,
    // or the storage prefix would not match.
    if (core::HasPrefix(k, "/")) k.erase(0, 1);
    const std::string storagePrefix = "storage/" + cfg_.bucket + "/";
    if (core::HasPrefix(k, storagePrefix)) k.erase(0, storagePrefix.size());
    const UploadRecord* up = uploadLocked(agentID, k);
    if (up == nullptr) {
      rec["accepted"] = false;
      rec["note"] = "unknown upload_key";
      patches_.push_back(rec);
      cap(patches_);
      return core::Fail(httpError(400, "unknown upload_key"));
    }
    if (up->target.type == "manifest") {
      // Only remembered here; the manifest is judged when the agent reports "completed".
      t.manifestKey = k;
    } else if (up->target.type == "package" || up->target.type == "dms") {
      // unitID was fixed when the URL was issued. A part reserved for a unit the agent has since
      // finished or lost therefore can't slip into its present one.
      if (mine != nullptr && up->target.unitID == mine->work.id) {
        // The new attempt must begin before the part is added, since handing out clears the parts.
        // If one session sent a part with x.pdf and the next sends x.pdf again, only the later
        // part remains in the unit.
        if (!session.empty() && mine->session != session && repeatsLocked(*mine, *up)) {
          handOutLocked(*mine, agentID, session);
        }
        mine->parts.push_back(k);
      } else {
        accepted = false;
        note = "upload does not belong to the agent's current extract";
      }
    }
  } else if (status == "completed") {
    if (t.phase == Phase::Manifest && t.manifestOwner == agentID) {
      // Prefers the manifest the agent reported; without a usable key, its newest successful
      // manifest upload is taken instead.
      const UploadRecord* up = t.manifestKey.empty() ? nullptr : uploadLocked(agentID, t.manifestKey);
      if (up == nullptr) {
        for (auto it = uploads_.rbegin(); it != uploads_.rend() && up == nullptr; ++it) {
          if (it->target.agentID == agentID && it->target.type == "manifest" && it->status >= 200 && it->status < 300)
            up = &*it;
        }
      }
      // Both refusals leave the phase at Manifest and the owner in place, so the instruction below
      // tells the same agent "manifest" again.
      if (up == nullptr || !up->manifest) {
        accepted = false;
        note = "no manifest uploaded";
        t.manifestVerdict = "failed: no manifest uploaded";
      } else if (!up->manifest->ok) {
        accepted = false;
        t.manifestVerdict = "failed: " + up->manifest->problem;
        note = t.manifestVerdict;
      } else {
        t.manifestVerdict = "ok";
        t.manifestKey = up->target.key;
        t.units.clear();
        for (const auto& w : up->manifest->units) {
          Unit u;
          u.work = w;
          t.units.push_back(std::move(u));
        }
        t.manifestEntries = up->manifest->entries;
        t.phase = Phase::Processing;
        t.processingStart = Clock::now();
        // With a processing time of zero, the instruction built below already finds the phase over
        // and can hand out the first unit.
        t.processingUntil = t.processingStart + cfg_.processingTime;
      }
    } else if (t.phase == Phase::Extracting && mine != nullptr) {
      // Must come before the tally, which compares against this listing. A unit that had none does
      // not gain one here.
      if (relisted && mine->work.source) mine->work.source = *relisted;
      std::string verdict = "ok";
      bool cabinet = t.cfg.source == "filecabinetcs";
      // The first part with a verdict other than "ok" decides, and each later check runs only
      // while the verdict is still "ok". The stored text thus names one cause, with the file tally
      // last.
      for (const auto& part : mine->parts) {
        const UploadRecord* up = uploadLocked(agentID, part);
        if (up != nullptr && up->verdict != "ok") {
          verdict = fmt::format("failed: part {}: {}", part, up->verdict);
          break;
        }
      }
      // A unit without files may complete with no parts.
      if (verdict == "ok" && !cabinet && mine->work.files > 0 && mine->parts.empty())
        verdict = "failed: no parts uploaded";
      // In a cabinet each part stands for one file, so the counts must agree: 3 parts for 4 files
      // give "incomplete: 3 of 4 files".
      if (verdict == "ok" && cabinet && static_cast<int64_t>(mine->parts.size()) != mine->work.files)
        verdict = fmt::format("incomplete: {} of {} files", mine->parts.size(), mine->work.files);
      if (verdict == "ok") {
        if (auto tally = tallyLocked(t, *mine); tally && !tally->Clean()) verdict = "failed: files: " + tally->Problem();
      }
      mine->verdict = verdict;
      // Done whatever the verdict: a failed unit is not handed out again, and the tenant can still
      // reach Complete. The failure shows only in the stored verdict.
      mine->state = Unit::State::Done;
    } else {
      // Reached, for example, by a second "completed" for a finished unit when the agent holds no
      // other, or by one sent during processing.
      accepted = false;
      note = "nothing to complete";
    }
  }
  rec["accepted"] = accepted;
  if (!note.empty()) rec["note"] = note;
  patches_.push_back(rec);
  cap(patches_);
  // Built after the state changes, so an agent that completes a unit learns of its next one in the
  // same answer. A status of "error" changes no unit, so an agent extracting one is told to
  // extract it again.
  core::Json instr = instructionLocked(t, a, session);
  historyLocked(agentID, "patch:" + status, instr);
  // The null value stands for an answer without content. The instruction was still worked out and
  // logged, along with its effects on the state.
  if (status == "uploaded" && cfg_.uploadedAnswersNoContent) return core::Json();
  return instr;
}

// Keeps the record and only marks it, so later requests get 410; Forget erases it and they get
// 404.
core::Status Workflow::Delete(const std::string& tenantID, const std::string& agentID) {
  std::lock_guard lk(mu_);
  auto ap = agentLocked(tenantID, agentID);
  if (!ap) return core::Fail(ap.error());
  (*ap)->deleted = true;
  releaseUnitsLocked(tenants_[tenantID], agentID);
  return core::Ok();
}

core::Status Workflow::Forget(const std::string& agentID) {
  std::lock_guard lk(mu_);
  auto it = agents_.find(agentID);
  if (it == agents_.end()) return core::Fail(httpError(404, "agent not found"));
  // Must precede the erase, which invalidates the iterator that supplies the tenant ID.
  releaseUnitsLocked(tenants_[it->second.tenantID], agentID);
  agents_.erase(it);
  return core::Ok();
}

core::Status Workflow::ForceUnregister(const std::string& agentID) {
  std::lock_guard lk(mu_);
  auto it = agents_.find(agentID);
  if (it == agents_.end() || it->second.deleted) return core::Fail(httpError(404, "agent not found"));
  // The work is released at once, though the agent hears of it only at its next instruction. The
  // flag keeps it from being assigned the same unit again in between.
  it->second.unregisterPending = true;
  releaseUnitsLocked(tenants_[it->second.tenantID], agentID);
  return core::Ok();
}

// Issues a key and remembers what it is for. Nothing is attached to a unit until the upload is
// recorded and reported.
core::Result<UploadTarget> Workflow::ReserveUpload(const std::string& tenantID, const std::string& agentID,
                                                   const std::string& type, const std::string& fileName) {
  if (type.empty()) return core::Fail(httpError(400, "type is required"));
  if (type != "manifest" && type != "package" && type != "dms" && type != "log")
    return core::Fail(httpError(400, "unknown upload type"));
  if (type == "dms" && fileName.empty()) return core::Fail(httpError(400, "filename is required for dms uploads"));
  if (!fileName.empty() && !validFileName(fileName)) return core::Fail(httpError(400, "filename is not a plain file name"));
  std::lock_guard lk(mu_);
  auto ap = agentLocked(tenantID, agentID);
  if (!ap) return core::Fail(ap.error());
  TenantState& t = tenants_[tenantID];
  UploadTarget u;
  u.tenantID = tenantID;
  u.agentID = agentID;
  u.type = type;
  u.fileName = type == "dms" ? fileName : "";
  for (const auto& unit : t.units) {
    if (unit.state == Unit::State::Assigned && unit.agent == agentID) u.unitID = unit.work.id;
  }
  // The counter is shared by all tenants and part of every key, so two uploads with the same file
  // name never collide. A twelfth reservation for a package might read
  // "t1/agent-x/package/000012-part.zip".
  u.key = fmt::format("{}/{}/{}/{:06}-{}", tenantID, agentID, type, nextUpload_++,
                      type == "dms" ? fileName : defaultObjectName(type));
  targets_[u.key] = u;
  return u;
}

// Reservations are not removed when used, so a second PUT to the same key still finds its target.
std::optional<UploadTarget> Workflow::Target(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = targets_.find(key);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

// Must happen before the agent reports the key as "uploaded", or Patch answers that the key is
// unknown.
void Workflow::RecordUpload(UploadRecord rec) {
  std::lock_guard lk(mu_);
  uploads_.push_back(std::move(rec));
}

// A snapshot under one lock, so its parts agree with each other. It does not advance the phases: a
// tenant whose processing time has run out still shows "processing" until an agent's request moves
// it on.
core::Json Workflow::State() const {
  std::lock_guard lk(mu_);
  core::Json tenants = core::Json::array();
  for (const auto& [id, t] : tenants_) {
    core::Json units = core::Json::array();
    for (const auto& u : t.units) {
      units.push_back(core::Json{{"id", u.work.id},
                                 {"files", u.work.files},
                                 {"bytes", u.work.bytes},
                                 {"state", unitStateName(static_cast<int>(u.state))},
                                 {"agent", u.agent},
                                 {"parts", u.parts},
                                 {"attempts", u.attempts},
                                 {"verdict", u.verdict}});
      auto tally = tallyLocked(t, u);
      // Worked out anew on each call, so a unit in progress shows its tally so far; null means the
      // unit has no listing.
      units.back()["accounting"] = tally ? tally->ToJSON() : core::Json();
    }
    tenants.push_back(core::Json{{"id", id},
                                 {"name", t.cfg.name},
                                 {"source", t.cfg.source},
                                 {"workload", t.cfg.workload},
                                 {"intermediary_depth", t.cfg.intermediaryDepth},
                                 {"component_location", t.cfg.componentLocation},
                                 {"phase", phaseName(static_cast<int>(t.phase))},
                                 {"manifest_owner", t.manifestOwner},
                                 {"manifest_key", t.manifestKey},
                                 {"manifest_verdict", t.manifestVerdict},
                                 {"units", units},
                                 {"source_path", t.cfg.sourcePath},
                                 {"declared_skips", t.declaredSkips},
                                 {"stats", statsLocked(t)}});
  }
  core::Json agents = core::Json::array();
  for (const auto& [id, a] : agents_) {
    agents.push_back(core::Json{{"agent_id", id},
                                {"tenant_id", a.tenantID},
                                {"registered_at", core::FormatRFC3339(a.registered)},
                                {"last_contact", core::FormatRFC3339(a.lastContact)},
                                {"last_action", a.lastAction},
                                {"deleted", a.deleted},
                                {"unregister_pending", a.unregisterPending}});
  }
  core::Json uploads = core::Json::array();
  for (const auto& u : uploads_) {
    core::Json j{{"key", u.target.key},
                 {"type", u.target.type},
                 {"tenant_id", u.target.tenantID},
                 {"agent_id", u.target.agentID},
                 {"extract_id", u.target.unitID},
                 {"file_name", u.target.fileName},
                 {"size", u.size},
                 {"content_type", u.contentType},
                 {"status", u.status},
                 {"verdict", u.verdict},
                 {"entries", u.entries},
                 {"at", core::FormatRFC3339Nano(u.at)}};
    uploads.push_back(std::move(j));
  }
  return core::Json{{"tenants", tenants},
                    {"agents", agents},
                    {"instructions", history_},
                    {"patches", patches_},
                    {"uploads", uploads}};
}

}  // namespace orlank::devservice
