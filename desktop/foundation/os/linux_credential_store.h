// Secrets in a private folder owned by the service user (root in production), the way
// system VPN clients on Linux keep them: the folder has mode 0700, each entry is one
// file with mode 0600, replaced atomically. An entry's name is the hex SHA-256 of its
// credential target, so every key (long ones, any script) gives a short name and no key
// can name a path; the entry holds the target before the secret, and a read refuses an
// entry whose target is not the one asked for. Links, foreign owners and loose modes
// are refused. Stateless apart from the folder path; concurrent calls are safe (atomic
// renames). Offers no Has, like the Windows store. Linux only
// (linux_credential_store_linux.cc).
#pragma once

#include <string>

#include "desktop/foundation/os/credential_store.h"

namespace velora {

// The store's folder inside the state folder (networkStateDir(), which follows
// ProgramData): /var/lib/Corvel/credentials by default.
std::string linuxCredentialDir();

class LinuxCredentialStore : public CredentialStore {
 public:
  LinuxCredentialStore() : LinuxCredentialStore(linuxCredentialDir()) {}
  explicit LinuxCredentialStore(std::string dir) : dir_(std::move(dir)) {}

  Error Delete(const std::string& key) override;
  Result<std::string> Get(const std::string& key) override;
  Error Set(const std::string& key, const std::string& secret) override;

 private:
  // The entry path of a credential target, after checking (and for writes creating)
  // the folder. Reads and writes need a private folder; a deletion only a real one, so
  // that forgetting a credential that is not there never fails on a loose folder.
  Result<std::string> EntryPath(const std::string& target, bool create, bool reading);
  // Reads the secret of `target` from its entry; `missing` tells absence from damage.
  Result<std::string> ReadEntry(const std::string& path, const std::string& target, bool* missing);

  std::string dir_;
};

}  // namespace velora
