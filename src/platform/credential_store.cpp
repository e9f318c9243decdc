/*
 * Stores secrets behind one interface in memory, in a JSON file or in the desktop keyring, and
 * picks the backend for the process. Each backend turns a missing entry into the same not-found
 * error, so callers need not know which one they hold. The file backend rereads and rewrites its
 * whole document for each change, while the keyring backend passes each call to libsecret under
 * one process-wide lock. Opening the default store tries the keyring with a harmless lookup first
 * and turns to the file when that fails.
 */
#include "platform/credential_store.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "core/agent_folder.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/path.h"
#include "core/strings.h"

#if __has_include(<libsecret/secret.h>)
// Set when the compiler finds the header. Without it the keyring class is left out and its factory
// only returns an error.
#define ORLANK_HAVE_LIBSECRET 1
#include <libsecret/secret.h>
#endif

namespace orlank::platform {

std::string CredentialTarget(std::string_view service, std::string_view account) {
  std::string t(service);
  t += ':';
  t += account;
  return t;
}

namespace {

// The entries belong to this object and are gone with it; a second memory store starts empty.
class MemoryStore final : public CredentialStore {
 public:
  core::Result<std::string> Load(std::string_view service, std::string_view account) override {
    core::MutexLock lk(mu_);
    auto it = entries_.find(CredentialTarget(service, account));
    if (it == entries_.end()) return core::Fail(kErrCredentialNotFound);
    return it->second;
  }
  core::Status Save(std::string_view service, std::string_view account, std::string_view secret) override {
    // Tested before the map is touched, so an earlier entry survives a refusal: 2560 bytes pass,
    // 2561 do not.
    if (secret.size() > kMaxCredentialBytes) return core::Fail(kErrCredentialTooLarge);
    core::MutexLock lk(mu_);
    entries_[CredentialTarget(service, account)] = std::string(secret);
    return core::Ok();
  }
  core::Status Delete(std::string_view service, std::string_view account) override {
    core::MutexLock lk(mu_);
    if (entries_.erase(CredentialTarget(service, account)) == 0) return core::Fail(kErrCredentialNotFound);
    return core::Ok();
  }
  std::string_view Kind() const override { return "memory"; }

 private:
  core::Mutex mu_;
  std::map<std::string, std::string> entries_ GUARDED_BY(mu_);
};

// One JSON object of target name to secret. The file is rewritten whole
// through a temporary file, always with mode 0600, so a crash never leaves a
// half-written token and no other user can read it.
class FileStore final : public CredentialStore {
 public:
  // Touches no file yet; the folder and the file first appear with a successful Save.
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  core::Result<std::string> Load(std::string_view service, std::string_view account) override {
    core::MutexLock lk(mu_);
    auto all = readAll();
    if (!all) return core::Fail(all.error());
    auto it = all->find(CredentialTarget(service, account));
    // A value that is not a string counts as no entry, not as a damaged file.
    if (it == all->end() || !it->is_string()) return core::Fail(kErrCredentialNotFound);
    return it->get<std::string>();
  }

  // Reads the whole object, sets one key and writes everything back, so the other entries are
  // kept. If the present file cannot be read or parsed, the save stops here rather than replace it
  // with a file holding just the new entry.
  core::Status Save(std::string_view service, std::string_view account, std::string_view secret) override {
    if (secret.size() > kMaxCredentialBytes) return core::Fail(kErrCredentialTooLarge);
    core::MutexLock lk(mu_);
    auto all = readAll();
    if (!all) return core::Fail(all.error());
    (*all)[CredentialTarget(service, account)] = std::string(secret);
    return writeAll(*all);
  }

  core::Status Delete(std::string_view service, std::string_view account) override {
    core::MutexLock lk(mu_);
    auto all = readAll();
    if (!all) return core::Fail(all.error());
    // With nothing to remove, the file is not rewritten.
    if (all->erase(CredentialTarget(service, account)) == 0) return core::Fail(kErrCredentialNotFound);
    return writeAll(*all);
  }

  std::string_view Kind() const override { return "file"; }

 private:
  core::Result<core::Json> readAll() {
    // A few entries of at most kMaxCredentialBytes each; a FIFO or a link to
    // a device in its place must not hang or exhaust the agent.
    auto text = core::ReadRegularFile(path_, 1 << 20);
    if (!text) {
      // Only a missing file means an empty store: the first Load then reports not found and the
      // first Save starts from an empty object. Other read errors must be passed on, or a Save
      // would take an unreadable file for an empty one and overwrite its entries.
      if (const auto* e = text.error().As<core::ErrnoDetail>(); e != nullptr && e->code == ENOENT) {
        return core::Json::object();
      }
      return core::Fail(core::Wrap("read credential file", text.error()));
    }
    auto doc = core::ParseJSON(*text);
    // The parser's complaint may quote part of the file, which holds secrets.
    if (!doc || !doc->is_object()) return core::Fail("credential file is not a JSON object");
    return std::move(*doc);
  }

  core::Status writeAll(const core::Json& all) {
    // On a first run the folder may not exist yet, and the file cannot be created without it.
    if (auto st = core::MkdirAll(core::DirName(path_), 0700); !st) {
      return core::Fail(core::Wrap("create credential folder", st.error()));
    }
    if (auto st = core::WriteFileAtomic(path_, core::MarshalIndent(all), 0600); !st) {
      return core::Fail(core::Wrap("write credential file", st.error()));
    }
    return core::Ok();
  }

  core::Mutex mu_;
  const std::string path_;  // mu_ serialises each read-modify-write of the file
};

#ifdef ORLANK_HAVE_LIBSECRET

// Static, because libsecret is handed a pointer to it on each call. The attribute names must match
// those passed to lookup, store and clear, and the null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.orlank.FileMigrationAgent.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes over err and frees it once the message is copied, so callers must not use it afterwards. A
// null err is accepted and reads as, for example, "secret service store: unknown error".
core::Error gerrorToError(std::string_view op, GError* err) {
  std::string text = std::string(op) + ": " + (err != nullptr && err->message != nullptr ? err->message : "unknown error");
  if (err != nullptr) g_error_free(err);
  return core::Error(std::move(text));
}

// libsecret's synchronous calls run a private main loop each; one at a time
// keeps them from competing for the shared service proxy.
core::Mutex& secretMu() {
  // One mutex for the process, not one per store, so separate SecretServiceStore objects also take
  // turns.
  static core::Mutex mu;
  return mu;
}

class SecretServiceStore final : public CredentialStore {
 public:
  core::Result<std::string> Load(std::string_view service, std::string_view account) override {
    core::MutexLock lk(secretMu());
    // A string_view need not end in a null byte, but libsecret takes C strings, so owned copies
    // are made. The attribute pairs are variable arguments and need the closing nullptr.
    std::string svc(service), acc(account);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                            acc.c_str(), nullptr);
    // The error is tested first because a null password is returned both on failure and when
    // nothing matches.
    if (err != nullptr) return core::Fail(gerrorToError("secret service lookup", err));
    if (pw == nullptr) return core::Fail(kErrCredentialNotFound);
    std::string out(pw);
    // The password is libsecret's allocation and must go back through its own free function, which
    // also wipes it.
    secret_password_free(pw);
    return out;
  }

  core::Status Save(std::string_view service, std::string_view account, std::string_view secret) override {
    if (secret.size() > kMaxCredentialBytes) return core::Fail(kErrCredentialTooLarge);
    core::MutexLock lk(secretMu());
    std::string svc(service), acc(account), pw(secret), label = CredentialTarget(service, account);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(),
                                             nullptr, &err, "service", svc.c_str(), "account", acc.c_str(),
                                             nullptr);
    // Do not leave a copy of the secret in freed heap memory.
    std::fill(pw.begin(), pw.end(), '\0');
    if (!ok || err != nullptr) return core::Fail(gerrorToError("secret service store", err));
    return core::Ok();
  }

  core::Status Delete(std::string_view service, std::string_view account) override {
    core::MutexLock lk(secretMu());
    std::string svc(service), acc(account);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                                  acc.c_str(), nullptr);
    // False without an error means that no item matched, which is reported as not found and not as
    // a failure.
    if (err != nullptr) return core::Fail(gerrorToError("secret service delete", err));
    if (!removed) return core::Fail(kErrCredentialNotFound);
    return core::Ok();
  }

  std::string_view Kind() const override { return "secret-service"; }
};

// Connecting without a session bus would make GLib try to autolaunch one;
// only a bus that the session announces counts.
bool sessionBusAnnounced() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt == nullptr || *rt == '\0') return false;
  struct stat st {};
  return ::stat((std::string(rt) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

#endif  // ORLANK_HAVE_LIBSECRET

}  // namespace

std::shared_ptr<CredentialStore> NewMemoryCredentialStore() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<CredentialStore> NewFileCredentialStore(std::string path) {
  return std::make_shared<FileStore>(std::move(path));
}

core::Result<std::shared_ptr<CredentialStore>> NewDefaultFileCredentialStore() {
  auto dir = core::AgentDataDir();
  if (!dir) return core::Fail(dir.error());
  return NewFileCredentialStore(core::JoinPath(*dir, "credentials.json"));
}

#ifndef _WIN32
// Windows: credential_store_win.cpp (Credential Manager).
core::Result<std::shared_ptr<CredentialStore>> NewSecretServiceCredentialStore() {
#ifdef ORLANK_HAVE_LIBSECRET
  if (!sessionBusAnnounced()) return core::Fail("secret service: no session bus");
  auto store = std::make_shared<SecretServiceStore>();
  // A lookup of an attribute set that never exists tells whether a Secret
  // Service answers at all, without touching any real entry.
  auto probe = store->Load("OrlankFileMigration.probe", "probe");
  // Not found is the expected good answer, since it proves that the request made the round trip.
  // Any other error means the keyring cannot be used, and the caller learns it now instead of at
  // the first real Load.
  if (!probe && !probe.error().Is(kErrCredentialNotFound)) return core::Fail(probe.error());
  return std::shared_ptr<CredentialStore>(store);
#else
  return core::Fail("secret service: not available in this build");
#endif
}

// A forced kind is final: with "secret-service" and no keyring the caller gets the error, not the
// file store. An empty variable counts as unset.
core::Result<std::shared_ptr<CredentialStore>> OpenDefaultCredentialStore() {
  const char* forced = std::getenv("ORLANK_CREDENTIAL_STORE");
  std::string_view kind = forced != nullptr ? forced : "";
  if (kind == "memory") return NewMemoryCredentialStore();
  if (kind == "file") return NewDefaultFileCredentialStore();
  if (kind == "secret-service") return NewSecretServiceCredentialStore();
  if (!kind.empty()) {
    return core::Failf("ORLANK_CREDENTIAL_STORE: unknown store {} (want secret-service, file or memory)",
                       core::Quote(kind));
  }
  // Without a forced choice, a keyring failure is no error: its reason is dropped and the file
  // store is used.
  if (auto ss = NewSecretServiceCredentialStore()) return ss;
  return NewDefaultFileCredentialStore();
}
#endif

}  // namespace orlank::platform
