/*
 * Builds credential names and errors, and implements the wrapper that skips repeated writes. Set
 * compares the secret's digest with the one saved for that key and calls the inner store only when
 * they differ; Delete drops the digest. Both hold mu_ across the inner call, so that digest and
 * stored secret change together.
 */
#include "desktop/foundation/os/credential_store.h"

#include <openssl/evp.h>

#include "internal/runtime/format.h"

namespace velora {

const Error errCredentialNotFound = Error::New("credential not found");

Result<std::string> windowsCredentialTarget(const std::string& key) {
  const char* space = " \t\r\n\v\f";
  size_t begin = key.find_first_not_of(space);
  if (begin == std::string::npos) return Error::New("credential key is empty");
  size_t end = key.find_last_not_of(space);
  // Both ends are inclusive, hence the + 1: " a\t" has begin 1 and end 1, which keeps one
  // character.
  return "kestrune/corvel/" + key.substr(begin, end - begin + 1);
}

Error credentialNotFound(const std::string& key) { return Errorf("%w: %s", errCredentialNotFound, key); }

deduplicatingCredentialStore::Digest deduplicatingCredentialStore::Sha256(const std::string& data) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

Result<std::string> deduplicatingCredentialStore::Get(const std::string& key) { return inner_->Get(key); }

Result<bool> deduplicatingCredentialStore::Has(const std::string& key) {
  if (auto* available = dynamic_cast<CredentialAvailability*>(inner_)) return available->Has(key);
  Result<std::string> secret = inner_->Get(key);
  if (secret.ok()) return true;
  if (secret.error().Is(errCredentialNotFound)) return false;
  // Other failures are passed on, so an unreachable store is not mistaken for a missing key.
  return secret.error();
}

Error deduplicatingCredentialStore::Set(const std::string& key, const std::string& secret) {
  std::lock_guard<std::mutex> lock(mu_);
  Digest digest = Sha256(secret);
  auto it = saved_.find(key);
  if (it != saved_.end() && it->second == digest) return Error();
  if (Error err = inner_->Set(key, secret)) return err;
  saved_[key] = digest;
  return Error();
}

Error deduplicatingCredentialStore::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Forgotten before the outcome is known: even if the deletion fails, the next Set writes again.
  saved_.erase(key);
  if (auto* available = dynamic_cast<CredentialAvailability*>(inner_)) {
    Result<bool> has = available->Has(key);
    if (!has.ok()) return has.error();
    if (!*has) return errCredentialNotFound;
  }
  return inner_->Delete(key);
}

}  // namespace velora
