// The paired gateway as the gateway manager runs it: built from a validated start (the
// device identity, the authorised visitor keys, the TLS server settings, the grants),
// with the manager's packet admission and reset window on top of the running gateway.
#pragma once

#include <memory>
#include <string>

#include "desktop/network/gateway/gateway_pairing.h"

namespace velora {

// The factory the program registers with the gateway manager; `data_dir` holds the
// device identity.
Result<std::shared_ptr<gatewayPairedRuntime>> newPairedGatewayRuntime(const gatewayPairedStart& start,
                                                                      const std::string& data_dir);

}  // namespace velora
