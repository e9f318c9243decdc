// The page's "Service" operations: one row each. The page cannot send a
// context, so every operation runs with a background one; an operation that
// takes a context in C++ is also bound as its "NoCtx" twin (the name the
// page calls), the same function under both names.
#include <string>
#include <utility>
#include <vector>

#include "hub/service.h"

namespace orlank::hub {
namespace {

enum class Twin { kNo, kYes };

// Binds one row; returns itself so the rows read as one table.
class Table {
 public:
  explicit Table(bridge::Registry& r) : r_(r) {}
  template <class F>
  const Table& operator()(const char* name, Twin twin, F&& fn) const {
    r_.Bind(kObject, name, fn);
    if (twin == Twin::kYes) r_.Bind(kObject, std::string(name) + "NoCtx", std::forward<F>(fn));
    return *this;
  }

 private:
  static constexpr const char* kObject = "Service";
  bridge::Registry& r_;
};

core::ContextPtr bg() { return core::Background(); }

template <class T>
core::Json orNull(const std::optional<T>& v) {
  return v ? core::Json(*v) : core::Json();
}

}  // namespace

void Service::BindOperations(bridge::Registry& registry) {
  // Bound operations run on the bridge's tasks; the service outlives the
  // registry's use (the entry keeps both until the shell has ended).
  hub::Session* s = session_.get();
  hub::Registration* reg = registration_.get();
  InstructionFeed* feed = feed_.get();
  RunControl* runs = runs_.get();
  LogUploads* logs = logs_.get();
  hub::UploadURLs* urls = uploadURLs_.get();
  ManifestPreparer* m = manifests_.get();
  constexpr Twin twin = Twin::kYes;
  constexpr Twin single = Twin::kNo;

  const Table bind(registry);
  bind  // session
      ("CheckLoginStatus", twin, [s] { return s->CheckLoginStatus(bg()); })
      ("GetCurrentUser", twin, [s] { return s->GetCurrentUser(bg()); })
      ("GetAndCacheCurrentUser", twin, [s] { return s->GetAndCacheCurrentUser(bg()); })
      ("GetCachedCurrentUser", twin, [s] { return s->GetCachedCurrentUser(bg()); })
      ("GetActiveTenantID", twin, [s] { return s->GetActiveTenantID(bg()); })
      ("StartPKCELogin", twin, [s] { return s->StartPKCELogin(bg()); })
      ("HandlePKCEAuthResponse", twin,
       [s](std::string code, std::string state) { return s->HandlePKCEAuthResponse(bg(), code, state); })
      ("Logout", twin, [this] { return Logout(bg()); })
      // registration
      ("RegisterAgent", twin, [reg] { return reg->RegisterAgent(bg()); })
      ("EnsureRegistered", twin, [reg] { return reg->EnsureRegistered(bg()); })
      ("UnregisterAgent", twin, [reg] { return reg->UnregisterAgent(bg()); })
      ("UnregisterAgentByID", twin, [reg](std::string id) { return reg->UnregisterAgentByID(bg(), id); })
      ("ForceAgentInvalidation", twin,
       [reg](std::string reason) { (void)reg->Invalidate(reason.empty() ? "frontend" : reason); })
      ("GetCurrentAgent", twin, [reg] { return orNull(reg->GetCurrentAgent()); })
      ("GetCurrentAgentID", single, [reg] { return reg->GetCurrentAgentID(); })
      ("GetIntermediaryDepth", single, [reg] { return reg->GetIntermediaryDepth(); })
      ("GetSource", single, [reg] { return reg->GetSource(); })
      ("GetComponentLocation", single, [reg] { return orNull(reg->GetComponentLocation()); })
      // instruction feed
      ("GetAgentInstruction", twin, [feed] { return feed->GetAgentInstruction(bg()); })
      ("EmitCurrentAgentState", twin, [feed] { feed->EmitCurrentAgentState(bg()); })
      ("UpdateAgentStatus", twin,
       [feed](serviceapi::PatchAgentRequest req) -> core::Result<core::Json> {
         auto r = feed->UpdateAgentStatus(bg(), req);
         if (!r) return core::Fail(r.error());
         return orNull(*r);
       })
      ("InvalidateInstructionCache", twin, [feed] { feed->InvalidateInstructionCache(); })
      ("RefreshInstructionPollStatus", twin, [feed] { feed->Poller()->EmitCurrentSchedule(); })
      ("TriggerInstructionFetch", twin, [feed] { feed->Poller()->FetchNow(); })
      // runs, logs and upload URLs
      ("StartOrchestrator", twin, [runs](std::string path) { return runs->StartOrchestrator(bg(), path); })
      ("StopOrchestrator", twin, [runs] { return runs->StopOrchestrator(bg()); })
      ("UploadLogs", twin, [logs] { return logs->UploadLogs(bg()); })
      ("GetUploadURL", twin, [urls](std::string type) { return urls->GetUploadURL(bg(), type); })
      ("GetUploadURLWithFilename", twin,
       [urls](std::string type, std::string fileName) { return urls->GetUploadURLWithFilename(bg(), type, fileName); })
      ("ListAgents", twin, [urls] { return urls->ListAgents(bg()); })
      // prepared manifest
      ("PrepareManifest", twin, [m](std::string path) { return m->PrepareManifest(bg(), path); })
      ("RescanManifestFolders", twin,
       [m](std::string path, std::vector<std::string> names) { return m->RescanManifestFolders(bg(), path, names); })
      ("GetCachedManifestStats", single, [m](std::string path) { return m->GetCachedManifestStats(path); })
      ("HasCachedManifest", single, [m] { return m->HasCachedManifest(); })
      ("ClearManifestCache", single, [m] { m->ClearManifestCache(); })
      ("SaveManifestJSON", single, [m] { return m->SaveManifestJSON(); });
}

}  // namespace orlank::hub
