// The refresh token in Windows Credential Manager.

#include <windows.h>

#include <wincred.h>

#include <cstdlib>

#include "core/strings.h"
#include "core/winapi.h"
#include "platform/credential_store.h"

namespace orlank::platform {
namespace {

// The wide Credential Manager calls take UTF-16. Read, write and delete all build the name here,
// so they address the same entry.
std::wstring targetOf(std::string_view service, std::string_view account) {
  return core::win::Widen(CredentialTarget(service, account));
}

// Error texts name the operation and the target (never the secret).
core::Error credError(std::string_view op, std::string_view service, std::string_view account,
                      DWORD code) {
  return core::Errorf("credential manager {} {}:{}: {}", op, service, account,
                      core::win::Win32Message(code));
}

// Holds no state and no lock of its own; each call goes straight to Credential Manager.
class CredentialManagerStore final : public CredentialStore {
 public:
  core::Result<std::string> Load(std::string_view service, std::string_view account) override {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(targetOf(service, account).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      // Read at once, because a later Windows call may replace the thread's last error.
      DWORD e = GetLastError();
      if (e == ERROR_NOT_FOUND) return core::Fail(kErrCredentialNotFound);
      return core::Fail(credError("read", service, account, e));
    }
    // The blob has no terminating null, so its stored size sets the length.
    std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob),
                       cred->CredentialBlobSize);
    // Wiped after the copy and before CredFree, so the secret does not stay behind in released
    // memory.
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return secret;
  }

  core::Status Save(std::string_view service, std::string_view account,
                    std::string_view secret) override {
    if (secret.size() > kMaxCredentialBytes) return core::Fail(kErrCredentialTooLarge);
    // CREDENTIALW has non-const pointers, hence these writable copies. They must outlive
    // CredWriteW, since cred only points into them.
    std::wstring target = targetOf(service, account);
    std::wstring user = core::win::Widen(account);
    std::string blob(secret);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    // The cast cannot cut the size, which is at most 2560 here.
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    BOOL ok = CredWriteW(&cred, 0);
    // Saved before the wipe and the later calls, which could change the last error.
    DWORD e = ok ? 0 : GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return core::Fail(credError("write", service, account, e));
    return core::Ok();
  }

  core::Status Delete(std::string_view service, std::string_view account) override {
    if (!CredDeleteW(targetOf(service, account).c_str(), CRED_TYPE_GENERIC, 0)) {
      DWORD e = GetLastError();
      if (e == ERROR_NOT_FOUND) return core::Fail(kErrCredentialNotFound);
      return core::Fail(credError("delete", service, account, e));
    }
    return core::Ok();
  }

  std::string_view Kind() const override { return "credential-manager"; }
};

}  // namespace

std::shared_ptr<CredentialStore> NewCredentialManagerStore() {
  return std::make_shared<CredentialManagerStore>();
}

// Keeps the shared interface complete on Windows; calling it just yields an error.
core::Result<std::shared_ptr<CredentialStore>> NewSecretServiceCredentialStore() {
  return core::Fail("secret service: not available on Windows");
}

// Unset, empty and "credential-manager" all give Credential Manager. Nothing is probed and there
// is no fallback to the file, so a failing backend shows up at the first Load, Save or Delete.
// "secret-service" is refused here as an unknown value.
core::Result<std::shared_ptr<CredentialStore>> OpenDefaultCredentialStore() {
  const char* forced = std::getenv("ORLANK_CREDENTIAL_STORE");
  std::string_view kind = forced != nullptr ? forced : "";
  if (kind == "memory") return NewMemoryCredentialStore();
  if (kind == "file") return NewDefaultFileCredentialStore();
  if (kind.empty() || kind == "credential-manager") return NewCredentialManagerStore();
  return core::Failf(
      "ORLANK_CREDENTIAL_STORE: unknown store {} (want credential-manager, file or memory)",
      core::Quote(kind));
}

}  // namespace orlank::platform
