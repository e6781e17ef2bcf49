// Secrets as generic credentials of the Windows Credential Manager: target
// "kestrune/corvel/<trimmed key>", user name "Corvel", the secret's UTF-8 bytes as the
// blob, persisted for the local machine. Stateless; the Credential Manager orders
// concurrent calls. Offers no Has. Windows only (windows_credential_store_win.cc).
#pragma once

#include "desktop/foundation/os/credential_store.h"

namespace velora {

class WindowsCredentialStore : public CredentialStore {
 public:
  Error Delete(const std::string& key) override;
  Result<std::string> Get(const std::string& key) override;
  Error Set(const std::string& key, const std::string& secret) override;
};

}  // namespace velora
