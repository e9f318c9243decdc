// Where the refresh token lives between runs.
//
// A CredentialStore keeps small secrets under a (service, account) pair. The
// service client keeps its refresh token under ("OrlankFileMigration",
// "refresh_token") and relies on that entry surviving restarts.
//
// Backends:
//   - Windows: Credential Manager, a generic credential with local-machine
//     persistence whose target name is "<service>:<account>"
//     ("OrlankFileMigration:refresh_token"), user name the account, and the
//     secret's UTF-8 bytes as the credential blob. Only the user who saved it
//     can read it.
//   - Secret Service (the desktop keyring) through libsecret, when the session
//     bus offers it. The item carries the attributes service and account and
//     the label "OrlankFileMigration:refresh_token"; the secret is the bytes as
//     given (UTF-8 text).
//   - A JSON file of mode 0600 in the app-data folder
//     ("<app data>/OrlankFileMigration/credentials.json"), written whole and
//     atomically, for machines without a keyring.
//   - Memory, for tests.
// ORLANK_CREDENTIAL_STORE=secret-service|file|memory forces one; otherwise
// OpenDefaultCredentialStore picks Secret Service when it answers and the
// file otherwise. On Windows the choices are credential-manager (the
// default), file and memory.
//
// Every backend refuses a secret above kMaxCredentialBytes without touching
// the entry it would replace. Secrets never appear in error texts.
//
// All operations are thread-safe and may block briefly (a D-Bus round trip or
// a small file write); do not call them on a latency-critical path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::platform {

inline constexpr size_t kMaxCredentialBytes = 2560;

// No entry for the pair.
inline const core::Sentinel kErrCredentialNotFound{"credential not found"};
// The secret exceeds kMaxCredentialBytes; nothing was stored.
inline const core::Sentinel kErrCredentialTooLarge{"credential exceeds 2560 bytes"};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or kErrCredentialNotFound, or a backend failure.
  virtual core::Result<std::string> Load(std::string_view service, std::string_view account) = 0;
  // Creates or overwrites the entry.
  virtual core::Status Save(std::string_view service, std::string_view account,
                            std::string_view secret) = 0;
  // Deletes the entry; kErrCredentialNotFound when there is none.
  virtual core::Status Delete(std::string_view service, std::string_view account) = 0;
  // "secret-service", "credential-manager", "file" or "memory".
  virtual std::string_view Kind() const = 0;
};

// "<service>:<account>": the name every backend files an entry under (the
// Credential Manager target, the keyring label, the file's and memory's key).
std::string CredentialTarget(std::string_view service, std::string_view account);

std::shared_ptr<CredentialStore> NewMemoryCredentialStore();
// The file backend on an explicit path (its folder is created when needed).
std::shared_ptr<CredentialStore> NewFileCredentialStore(std::string path);
// The file backend at its default place in the app-data folder.
core::Result<std::shared_ptr<CredentialStore>> NewDefaultFileCredentialStore();
// The Secret Service backend; fails when the build lacks libsecret or no
// Secret Service answers on the session bus.
core::Result<std::shared_ptr<CredentialStore>> NewSecretServiceCredentialStore();
#ifdef _WIN32
// The Credential Manager backend (Windows only).
std::shared_ptr<CredentialStore> NewCredentialManagerStore();
#endif

// The store for the process, honouring ORLANK_CREDENTIAL_STORE. An unknown
// value of the variable is an error.
core::Result<std::shared_ptr<CredentialStore>> OpenDefaultCredentialStore();

}  // namespace orlank::platform
