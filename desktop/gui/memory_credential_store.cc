/*
 * Keeps secrets in a map behind a shared mutex: lookups share the lock, while changes take it
 * exclusively.
 */
#include "desktop/gui/memory_credential_store.h"
#include "internal/runtime/shared_mutex.h"

#include <mutex>

namespace velora {

Result<std::string> MemoryCredentialStore::Get(const std::string& key) {
  std::shared_lock<SharedMutex> lock(mu_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return credentialNotFound(key);
  // The secret is copied out under the lock, so a later Set or Delete cannot affect the caller's
  // value.
  return it->second;
}

Result<bool> MemoryCredentialStore::Has(const std::string& key) {
  std::shared_lock<SharedMutex> lock(mu_);
  return secrets_.count(key) != 0;
}

Error MemoryCredentialStore::Set(const std::string& key, const std::string& secret) {
  std::unique_lock<SharedMutex> lock(mu_);
  secrets_[key] = secret;
  return Error();
}

Error MemoryCredentialStore::Delete(const std::string& key) {
  std::unique_lock<SharedMutex> lock(mu_);
  // Deleting an absent key is an error, whereas Set silently overwrites an existing one.
  if (secrets_.erase(key) == 0) return credentialNotFound(key);
  return Error();
}

}  // namespace velora
