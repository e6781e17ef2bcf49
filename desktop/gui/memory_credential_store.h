// A credential store in memory, for a controller built without a platform store and
// for tests. Thread-safe (one reader/writer lock).
#pragma once

#include <map>
#include "internal/runtime/shared_mutex.h"
#include <string>

#include "desktop/foundation/os/credential_store.h"

namespace velora {

class MemoryCredentialStore : public CredentialStore, public CredentialAvailability {
 public:
  Result<std::string> Get(const std::string& key) override;
  Result<bool> Has(const std::string& key) override;
  Error Set(const std::string& key, const std::string& secret) override;
  Error Delete(const std::string& key) override;

 private:
  SharedMutex mu_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace velora
