// The prepared-manifest operations of the account service: thin forwards to
// the ManifestPreparer the service owns, and their bindings for the page.
#include "authservice/service.h"

namespace orlank::authservice {

core::Result<fileops::FolderStats> Service::PrepareManifest(const core::ContextPtr& ctx,
                                                            const std::string& sourcePath) {
  return manifests_->PrepareManifest(ctx, sourcePath);
}

core::Result<fileops::FolderStats> Service::RescanManifestFolders(
    const core::ContextPtr& ctx, const std::string& sourcePath,
    const std::vector<std::string>& folderNames) {
  return manifests_->RescanManifestFolders(ctx, sourcePath, folderNames);
}

core::Result<fileops::FolderStats> Service::GetCachedManifestStats(
    const std::string& sourcePath) const {
  return manifests_->GetCachedManifestStats(sourcePath);
}

// This and the other forwards dereference manifests_ without a check, so the preparer must exist
// before any of them is called.
bool Service::HasCachedManifest() const { return manifests_->HasCachedManifest(); }

void Service::ClearManifestCache() { manifests_->ClearManifestCache(); }

core::Result<std::string> Service::SaveManifestJSON() { return manifests_->SaveManifestJSON(); }

// Yields an empty optional rather than an error when the preparer has nothing to hand out for this
// source path and tenant. It has no binding below, and the runner does not come through here
// either: its provider holds the preparer itself.
std::optional<schema::ManifestPtr> Service::GetPreparedManifest(const std::string& sourcePath,
                                                                const std::string& tenantID) const {
  return manifests_->GetPreparedManifest(sourcePath, tenantID);
}

// The handlers capture this, so the registry must not call them once the service is gone.
void Service::bindManifestOperations(bridge::Registry& r) {
  const char* obj = "Service";
  // A call from the page carries no context, so a background one stands in and the page cannot
  // cancel the work through it. The same handler serves the plain name and the NoCtx name, which
  // therefore cannot drift apart.
  auto prepare = [this](std::string path) { return PrepareManifest(core::Background(), path); };
  r.Bind(obj, "PrepareManifest", prepare);
  r.Bind(obj, "PrepareManifestNoCtx", prepare);
  auto rescan = [this](std::string path, std::vector<std::string> names) {
    return RescanManifestFolders(core::Background(), path, names);
  };
  r.Bind(obj, "RescanManifestFolders", rescan);
  r.Bind(obj, "RescanManifestFoldersNoCtx", rescan);
  r.Bind(obj, "GetCachedManifestStats",
         [this](std::string path) { return GetCachedManifestStats(path); });
  r.Bind(obj, "HasCachedManifest", [this] { return HasCachedManifest(); });
  r.Bind(obj, "ClearManifestCache", [this] { ClearManifestCache(); });
  r.Bind(obj, "SaveManifestJSON", [this] { return SaveManifestJSON(); });
}

}  // namespace orlank::authservice
