// The readers of what the Windows gateway scripts print: the forwarding snapshot taken
// before every change (checked against the journal's identity record, which the first
// snapshot creates) and the health snapshot, which must show the gateway exactly as
// installed. Both take the script output as untrusted bytes. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "desktop/network/gateway/gateway_journal.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// Reads a forwarding snapshot into the journal: a journal without an identity record
// gets this one ("internal-only", version 2); one with a record must show the same
// boot, LAN address and interfaces (the record itself is never refreshed). The result
// is "1" when both interfaces forward now, else "0".
Result<std::string> adoptWindowsForwardingSnapshot(gatewayState* journal, std::string_view output);

// Reads the routed mode's identity output into the journal (version 2, "routes-only").
Error adoptWindowsRoutedIdentity(gatewayState* journal, std::string_view output);

// Accepts a health snapshot only when it shows the journal's boot, LAN address,
// interfaces with forwarding on, exactly its own active NAT without static mappings, and
// each allowed source's return route on the tunnel, still owned (or borrowed).
Error validateWindowsGatewayHealthSnapshot(const gatewayState& journal, std::string_view output);

}  // namespace velora
