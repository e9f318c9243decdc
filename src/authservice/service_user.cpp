// The signed-in user and tenant.

#include "authservice/service.h"
#include "core/mutex.h"
#include "http/answer.h"
#include "utils/coerce.h"

namespace orlank::authservice {

// Answers who is signed in and for which tenant by asking the auth client, keeping the last usable
// user record and tenant id behind mu_. CheckLoginStatus fills that cache when it is still empty
// and ignores a failed fill, since the sign-in answer stands without it. GetAndCacheCurrentUser is
// the writer; the cached getters read under a reader lock. No lock is held during a request,
// because the fill takes mu_ for writing itself.
core::Result<bool> Service::CheckLoginStatus(const core::ContextPtr& ctx) {
  auto checked = client_->CheckSignIn(ctx);
  if (!checked) return core::Fail(core::Wrap(std::string(ErrServiceUnreachable.text), checked.error()).Marked(ErrServiceUnreachable));
  bool signedIn = *checked;
  if (signedIn) {
    bool cached;
    {
      core::ReaderLock lk(mu_);
      cached = currentUser_.has_value();
    }
    if (!cached) (void)GetAndCacheCurrentUser(ctx);
  }
  return signedIn;
}

// Leaves the cache alone and does not judge the status: a body that decodes is handed back
// whatever the answer's status was.
core::Result<core::Json> Service::GetCurrentUser(const core::ContextPtr& ctx) {
  auto r = client_->GetCurrentUser(ctx);
  if (!r) return core::Fail(r.error());
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  return std::move(r->body);
}

core::Result<core::Json> Service::GetAndCacheCurrentUser(const core::ContextPtr& ctx) {
  auto r = client_->GetCurrentUser(ctx);
  if (!r) return core::Fail(r.error());
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  // An error answer (401 after a failed refresh, 5xx) decodes too; caching it
  // would announce a sign-in that did not happen.
  if (http::Classify(http::RequestKind::CurrentUser, r->status) != http::AnswerKind::Usable) {
    return core::Failf("get current user: unexpected status {}", r->status);
  }
  core::Json user = std::move(r->body);
  std::string tenant = extractTenantID(user);
  core::WriterLock lk(mu_);
  // A JSON null body means no user, so the cached one is dropped instead of a null being stored as
  // a user.
  if (user.is_null()) {
    currentUser_.reset();
  } else {
    currentUser_ = user;
  }
  // A record without a tenant keeps the previous id.
  if (!tenant.empty()) activeTenantID_ = tenant;
  return user;
}

core::Result<core::Json> Service::GetCachedCurrentUser(const core::ContextPtr&) {
  core::ReaderLock lk(mu_);
  if (!currentUser_) return core::Fail(kErrNoCachedUser);
  return *currentUser_;
}

core::Result<std::string> Service::GetActiveTenantID(const core::ContextPtr& ctx) {
  {
    core::ReaderLock lk(mu_);
    if (!activeTenantID_.empty()) return activeTenantID_;
  }
  auto user = GetAndCacheCurrentUser(ctx);
  if (!user) return core::Fail(user.error());
  // May be an empty string without an error, when the record names no tenant.
  return extractTenantID(*user);
}

// An empty tenant_id counts as missing, so entity_id is used next.
std::string Service::extractTenantID(const core::Json& user) {
  if (!user.is_object()) return "";
  auto it = user.find("users");
  if (it == user.end() || !it->is_object()) return "";
  const core::Json& u = *it;
  if (auto t = u.find("tenant_id"); t != u.end()) {
    if (std::string s = utils::CoerceString(*t); !s.empty()) return s;
  }
  if (auto e = u.find("entity_id"); e != u.end()) return utils::CoerceString(*e);
  return "";
}

}  // namespace orlank::authservice
