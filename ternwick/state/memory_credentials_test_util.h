// Test support: a credential backend in memory, with switches that make writes or
// deletions fail.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ternwick/state/credential_backend.h"

namespace velora::ternwick::state {

// Keeps secrets in a map under a mutex and answers for a missing key with an error that wraps
// kErrCredentialNotFound, while a switched-on refusal does not wrap it, so callers can tell the
// two apart.
class memoryCredentials : public CredentialBackend {
 public:
  // Direct access bypasses the mutex, so no call may be running meanwhile.
  std::map<std::string, std::string> entries;
  bool failSet = false, failDelete = false;

  Result<std::string> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries.find(key);
    if (it == entries.end()) return Error::WithCauses("credential not found: " + key, {kErrCredentialNotFound});
    return it->second;
  }
  Error Set(const std::string& key, const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Refuses before touching the map, so an earlier secret survives.
    if (failSet) return Error::New("store refused");
    entries[key] = secret;
    return {};
  }
  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (failDelete) return Error::New("store refused");
    if (!entries.erase(key)) return Error::WithCauses("credential not found: " + key, {kErrCredentialNotFound});
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace velora::ternwick::state
