// Secrets in a private folder owned by the service user (root in production), the way
// system VPN clients on Linux keep them: the folder has mode 0700, each entry is one
// file with mode 0600 named after the hex form of its credential target (so no key can
// name a path), replaced atomically. Links, foreign owners and loose modes are refused.
// Stateless apart from the folder path; concurrent calls are safe (atomic renames).
// Offers no Has, like the Windows store. Linux only (linux_credential_store_linux.cc).
#pragma once

#include <string>

#include "desktop/foundation/os/credential_store.h"

namespace velora {

// The system state folder of the store.
inline constexpr const char* kDefaultCredentialDir = "/var/lib/corvel/credentials";

class LinuxCredentialStore : public CredentialStore {
 public:
  explicit LinuxCredentialStore(std::string dir = kDefaultCredentialDir) : dir_(std::move(dir)) {}

  Error Delete(const std::string& key) override;
  Result<std::string> Get(const std::string& key) override;
  Error Set(const std::string& key, const std::string& secret) override;

 private:
  // The entry path of a credential target, after checking (and for writes creating)
  // the folder.
  Result<std::string> EntryPath(const std::string& target, bool create);
  // Reads an entry; `missing` tells absence from damage.
  Result<std::string> ReadEntry(const std::string& path, bool* missing);

  std::string dir_;
};

}  // namespace velora
