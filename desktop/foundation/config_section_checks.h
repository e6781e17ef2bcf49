// The checks that Config::Validate runs on sections owned by other subsystems: the
// physical interface choice, the gateway and LAN-pair visitor sections, the device
// identity, route sync and the DNS proxy. Each is one function here so that the
// subsystem that owns the section fills it in; the ones not filled yet accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/foundation/dns_proxy_config.h"
#include "desktop/foundation/gateway_config.h"
#include "internal/runtime/error.h"

namespace velora {

struct Config;

// Trims; "auto" in any letter case becomes ""; a GUID (braces and any case allowed)
// becomes its normal form (lower case, 8-4-4-4-12, no braces); anything else is
// returned trimmed.
std::string normalizePhysicalInterface(std::string_view text);
// Empty or a usable adapter GUID passes.
Error validatePhysicalInterfaceChoice(std::string_view normalized);

Error validateGatewaySection(const GatewayConfig& section);
Error validateLANPairVisitorSection(const std::optional<LANPairVisitorConfig>& section);
Error validateGatewayIdentityFields(const Config* config);
Error validateRouteSyncConfigForPlatform(const Config& config, std::string_view platform);
Error validateDNSProxyPolicyConfig(DnsProxyConfig section);

}  // namespace velora
