// The service's side of a migration: registered agents, each tenant's
// scripted workflow, issued upload URLs and received uploads.
//
// Per tenant the workflow runs
//   manifest   -> one agent (the first to ask) gets "manifest"; others "wait"
//                 with manifest_building
//   processing -> after a valid manifest and "completed": "wait" with
//                 wait_info for Config::processingTime
//   extracting -> one "extract" per client folder or drawer, in manifest
//                 order, each assigned to one agent until it reports "completed"
//                 (or, gone quiet, loses it to another agent that asks)
//   complete   -> "complete"
// When the tenant's source folder is known, each unit carries its listing
// (taken when the manifest is accepted and again when the agent reports the
// unit "completed") and the files received for it are tallied against it
// (accounting.h): an
// extract whose tally is not clean is completed with a "failed: files: ..."
// verdict, and State() shows the tally of every unit.
//
// Attempts: a unit's tally counts the parts of its current attempt only. An
// attempt begins when the unit is handed to an agent (free, or taken from one
// gone quiet), and again when its agent, under another sign-in session than
// the attempt began with, reports a part that repeats a file of the attempt:
// a restarted agent (killed, say, in the middle of the unit) signs in anew,
// is handed the unfinished unit by its next poll and uploads it from the
// start, and those files are a new attempt, not duplicates of what the killed
// process sent. A session renewed in the middle of a run (an answer of 401)
// uploads no file twice and stays in its attempt; a file sent twice within
// one session stays a duplicate. The session is the caller's digest of the
// request's access token; an empty one never begins an attempt. State()
// shows each unit's "attempts".
// Workflow owns this state behind one lock; every method may be called from
// any thread and none does I/O (file checks happen in the caller before the
// results are recorded here). Errors carry an HTTPStatus detail saying what
// the endpoint answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "devservice/accounting.h"
#include "devservice/config.h"
#include "devservice/manifest_check.h"
#include "devservice/zip_check.h"

namespace orlank::devservice {

struct HTTPStatus {
  int code = 400;
};

// What an issued upload URL was for; looked up again when its PUT arrives.
struct UploadTarget {
  std::string key;  // object key inside the bucket
  std::string tenantID;
  std::string agentID;
  std::string type;       // "manifest", "package", "dms", "log"
  std::string unitID;     // the extract the agent was working on, if any
  std::string fileName;   // for "dms"
};

struct UploadRecord {
  UploadTarget target;
  int64_t size = 0;
  std::string contentType;
  int status = 0;            // what the PUT answered
  std::string verdict;       // "ok", "failed: <why>", "not checked"
  int64_t entries = 0;       // zip entries or manifest file entries
  std::optional<ManifestVerdict> manifest;  // for "manifest" uploads
  // What arrived, for the accounting: the file entries of a verified part, or
  // the one file of a "dms" upload (digest: SHA-256 of the body).
  std::vector<ReceivedFile> files;
  core::WallTime at;
};

class Workflow {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Workflow(const Config& cfg);

  // POST /api/cme/agents: the RegisterAgentResponse, or HTTPStatus 409 when
  // the tenant has no workload.
  core::Result<core::Json> Register(const User& user);
  // GET /api/cme/agents: the tenant's live agents.
  core::Json List(const std::string& tenantID);
  // GET /api/cme/agents/{id}: the instruction; 404 unknown or another
  // tenant's agent, 410 unregistered. `session`: see Attempts above.
  core::Result<core::Json> Instruction(const std::string& tenantID, const std::string& agentID,
                                       const std::string& session = "");
  // PATCH /api/cme/agents/{id}: 400 for a malformed request or an unknown
  // upload key. Returns the next instruction. `relisted`: the agent's current
  // unit as the source holds it now (see UnitToRelist); a "completed" is
  // tallied against it, so a file that changed during the extract is
  // expected as it now is.
  core::Result<core::Json> Patch(const std::string& tenantID, const std::string& agentID, const core::Json& body,
                                 const std::optional<UnitListing>& relisted = std::nullopt,
                                 const std::string& session = "");
  // The source folder, kind and unit ID of the unit the agent is extracting,
  // when its listing is kept (the caller lists it outside the lock).
  struct UnitSource {
    std::string sourcePath, kind, unitID;
  };
  std::optional<UnitSource> UnitToRelist(const std::string& tenantID, const std::string& agentID) const;
  // DELETE /api/cme/agents/{id}.
  core::Status Delete(const std::string& tenantID, const std::string& agentID);
  // GET /api/cme/agents/{id}/url: checks type and file name and reserves an
  // object key namespaced by tenant, agent and type.
  core::Result<UploadTarget> ReserveUpload(const std::string& tenantID, const std::string& agentID,
                                           const std::string& type, const std::string& fileName);
  // The reservation behind a key, if any.
  std::optional<UploadTarget> Target(const std::string& key) const;
  void RecordUpload(UploadRecord rec);
  // Asks the agent to unregister at its next instruction.
  core::Status ForceUnregister(const std::string& agentID);
  // Forgets the agent as if it never registered: its resource answers 404
  // and it leaves the list; its work goes back to the pool. 404 when unknown.
  core::Status Forget(const std::string& agentID);
  // Declares files the agent leaves out on purpose (paths relative to the
  // tenant's source folder); they are tallied as skipped, not missing.
  // Errors: 404 unknown tenant; 400 a path that is not clean and relative.
  core::Status DeclareSkipped(const std::string& tenantID, const std::vector<std::string>& paths);
  // The tenant's configuration, if it exists.
  std::optional<Tenant> TenantByID(const std::string& tenantID) const;

  // GET /admin/state, minus faults and identity.
  core::Json State() const;

 private:
  enum class Phase { Manifest, Processing, Extracting, Complete };
  struct Unit {
    WorkUnit work;
    enum class State { Todo, Assigned, Done } state = State::Todo;
    std::string agent;
    std::vector<std::string> parts;  // keys reported "uploaded" in the current attempt
    std::string session;             // the sign-in session the current attempt was handed to
    int attempts = 0;
    std::string verdict;
  };
  struct TenantState {
    Tenant cfg;
    Phase phase = Phase::Manifest;
    std::string manifestOwner;
    std::string manifestKey;  // last manifest reported "uploaded"
    std::string manifestVerdict;
    Clock::time_point processingStart{}, processingUntil{};
    int64_t manifestEntries = 0;
    std::vector<Unit> units;
    std::set<std::string> declaredSkips;  // relative to the source folder
  };
  struct Agent {
    std::string id;
    std::string tenantID;
    core::WallTime registered;
    core::WallTime lastContact;
    Clock::time_point lastSeen{};
    std::string lastAction;
    core::Json lastExtract;  // null when none
    bool deleted = false;
    bool unregisterPending = false;
  };

  core::Result<Agent*> agentLocked(const std::string& tenantID, const std::string& agentID);
  core::Json instructionLocked(TenantState& t, Agent& a, const std::string& session);
  // Whether the upload holds a file an earlier part of u's attempt holds.
  bool repeatsLocked(const Unit& u, const UploadRecord& up) const;
  // Starts a new attempt of u for session (see Attempts above).
  static void handOutLocked(Unit& u, const std::string& agentID, const std::string& session);
  core::Json statsLocked(const TenantState& t) const;
  // True when the agent is gone or has not been heard from for agentStaleAfter.
  bool staleLocked(const std::string& agentID) const;
  void advanceLocked(TenantState& t);
  void releaseUnitsLocked(TenantState& t, const std::string& agentID);
  void historyLocked(const std::string& agentID, std::string via, const core::Json& answer);
  const UploadRecord* uploadLocked(const std::string& agentID, const std::string& key) const;
  // The unit's tally, when its listing is known.
  std::optional<Tally> tallyLocked(const TenantState& t, const Unit& u) const;

  Config cfg_;
  mutable std::mutex mu_;
  std::map<std::string, TenantState> tenants_;
  std::map<std::string, Agent> agents_;
  std::map<std::string, UploadTarget> targets_;  // by key
  std::vector<UploadRecord> uploads_;
  core::Json history_ = core::Json::array();
  core::Json patches_ = core::Json::array();
  uint64_t nextUpload_ = 1;
};

}  // namespace orlank::devservice
