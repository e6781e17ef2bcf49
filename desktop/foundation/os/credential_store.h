// Secrets kept between runs (saved profile passwords, the network-exit credential
// bundle), reached through one small interface.
//
// WindowsCredentialStore keeps them in the Windows Credential Manager
// (windows_credential_store.h); LinuxCredentialStore in a root-owned private folder
// (linux_credential_store.h). deduplicatingCredentialStore wraps any store so that
// writing a secret that has not changed since the last write through the wrapper in
// this process costs nothing; it remembers only SHA-256 digests, never secrets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// "credential not found": every "missing" answer is or wraps this value.
extern const Error errCredentialNotFound;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Error Delete(const std::string& key) = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const std::string& secret) = 0;
};

// Optional: a store that can tell whether a key exists without reading the secret.
class CredentialAvailability {
 public:
  virtual ~CredentialAvailability() = default;
  virtual Result<bool> Has(const std::string& key) = 0;
};

// "kestrune/corvel/" + the key with surrounding white space removed; an all-blank key
// fails with "credential key is empty".
Result<std::string> windowsCredentialTarget(const std::string& key);

// "<errCredentialNotFound>: <key as given>".
Error credentialNotFound(const std::string& key);

// Set and Delete are serialised by the wrapper; Get and Has pass through unlocked.
// Thread-safe as far as the inner store is.
class deduplicatingCredentialStore : public CredentialStore, public CredentialAvailability {
 public:
  // `inner` is not owned and must outlive the wrapper.
  explicit deduplicatingCredentialStore(CredentialStore* inner) : inner_(inner) {}

  Result<std::string> Get(const std::string& key) override;
  // The inner store's Has; for a store without one, whether Get finds the key (so a
  // saved secret never reads as absent while it is still used).
  Result<bool> Has(const std::string& key) override;
  Error Set(const std::string& key, const std::string& secret) override;
  Error Delete(const std::string& key) override;

 private:
  using Digest = std::array<uint8_t, 32>;
  static Digest Sha256(const std::string& data);

  CredentialStore* inner_;
  std::mutex mu_;
  std::map<std::string, Digest> saved_;  // guarded by mu_
};

}  // namespace velora
