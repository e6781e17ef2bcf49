/*
 * Keeps secrets through the Credential Manager's read, write and delete calls. Each public method
 * first turns the key into a target name and returns on a bad key before it touches the system.
 * Get and Delete share ReadCredential, whose `missing` flag separates an absent entry from other
 * failures; those are wrapped with the step that failed.
 */
#include <windows.h>
#include <wincred.h>

#include "desktop/foundation/os/windows_credential_store.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

Error CredentialWindowsError(DWORD code) { return Errorf("Windows error %d", static_cast<unsigned>(code)); }

// Reads the credential; `missing` is set when Windows reports ERROR_NOT_FOUND (1168).
Result<std::string> ReadCredential(const std::string& target, bool* missing) {
  *missing = false;
  std::wstring wide = Utf8ToWide(target);
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    // Fetched at once, before another system call can replace it.
    DWORD err = GetLastError();
    *missing = err == ERROR_NOT_FOUND;
    return CredentialWindowsError(err);
  }
  // Copied by length, since the blob has no terminator and may contain zero bytes, and copied
  // before CredFree releases it.
  std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  CredFree(credential);
  return secret;
}

}  // namespace

Result<std::string> WindowsCredentialStore::Get(const std::string& key) {
  Result<std::string> target = windowsCredentialTarget(key);
  if (!target.ok()) return target.error();
  bool missing = false;
  Result<std::string> secret = ReadCredential(*target, &missing);
  if (secret.ok()) return secret;
  if (missing) return credentialNotFound(key);
  return Errorf("read Windows credential: %w", secret.error());
}

Error WindowsCredentialStore::Set(const std::string& key, const std::string& secret) {
  Result<std::string> target = windowsCredentialTarget(key);
  if (!target.ok()) return target.error();
  // The structure below holds only pointers, so this string, `user` and `secret` must stay alive
  // and unchanged until CredWriteW returns.
  std::wstring wide_target = Utf8ToWide(*target);
  std::wstring user = L"Corvel";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = wide_target.data();
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // Overwrites an existing entry of the same target and type, so replacing a secret needs no
  // Delete first.
  if (!CredWriteW(&credential, 0)) return Errorf("write Windows credential: %w", CredentialWindowsError(GetLastError()));
  return Error();
}

Error WindowsCredentialStore::Delete(const std::string& key) {
  Result<std::string> target = windowsCredentialTarget(key);
  if (!target.ok()) return target.error();
  bool missing = false;
  // Read only to learn whether the entry exists; the secret itself is dropped.
  Result<std::string> existing = ReadCredential(*target, &missing);
  if (!existing.ok()) {
    if (missing) return credentialNotFound(key);
    return Errorf("read Windows credential for deletion: %w", existing.error());
  }
  std::wstring wide = Utf8ToWide(*target);
  if (!CredDeleteW(wide.c_str(), CRED_TYPE_GENERIC, 0)) {
    return Errorf("delete Windows credential: %w", CredentialWindowsError(GetLastError()));
  }
  return Error();
}

}  // namespace velora
