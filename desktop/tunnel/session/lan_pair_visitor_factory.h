// Where the LAN-pair visitor comes from. The visitor (pair protocol, identity, loopback
// listeners) is built by the LAN-pairing layer above the tunnel; the program registers
// its factory here once at start-up, and NewAdvancedLANPairVisitor asks it for each
// managed connection whose visitor section is enabled. Without a registration the
// visitor is not available and the connection stays unmanaged.
#pragma once

#include <functional>
#include <memory>

#include "desktop/tunnel/session/advanced_services.h"

namespace velora {

using AdvancedLANPairVisitorFactory = std::function<std::shared_ptr<AdvancedManagedService>(const Config&)>;

// Set once before the first connection; empty clears it (tests).
void registerAdvancedLANPairVisitor(AdvancedLANPairVisitorFactory factory);
AdvancedLANPairVisitorFactory registeredAdvancedLANPairVisitor();

}  // namespace velora
