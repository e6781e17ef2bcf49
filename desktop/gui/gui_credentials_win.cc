/*
 * Supplies password storage on Windows, with a new WindowsCredentialStore for each call.
 */
#include "desktop/foundation/os/windows_credential_store.h"
#include "desktop/gui/gui_credentials.h"

namespace velora {

std::shared_ptr<CredentialStore> defaultGUICredentialStore() { return std::make_shared<WindowsCredentialStore>(); }

}  // namespace velora
