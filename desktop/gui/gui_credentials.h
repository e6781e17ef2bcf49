// The platform's credential store for saved profile passwords.
#pragma once

#include <memory>

#include "desktop/foundation/os/credential_store.h"

namespace velora {

// Linux: LinuxCredentialStore in its system folder; Windows: the Credential Manager.
std::shared_ptr<CredentialStore> defaultGUICredentialStore();

}  // namespace velora
