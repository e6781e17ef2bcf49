/*
 * Normalises the physical interface choice and validates configuration sections, returning an
 * empty Error on success and otherwise the first problem found. The gateway, LAN-pair and identity
 * checks hand over to their own validators. The DNS proxy check runs here in a fixed order:
 * default group, effective upstreams, regexp count, then policies one by one. That order decides
 * which message appears when several things are wrong.
 */
#include "desktop/foundation/config_section_checks.h"

#include <cctype>

#include "desktop/foundation/config.h"
#include "desktop/foundation/gateway_rules.h"
#include "desktop/foundation/lan_pair_config.h"
#include "internal/dnspolicy/dns_policy.h"
#include "internal/dnspolicy/dns_regexp.h"
#include "internal/dnspolicy/endpoint.h"
#include "internal/dnspolicy/policy_names.h"
#include "internal/dnspolicy/upstream_proto.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The 8-4-4-4-12 hexadecimal pattern.
bool IsGuidText(std::string_view s) {
  // 32 hexadecimal digits and 4 dashes make 36; the groups of 8, 4, 4 and 4 put the dashes at
  // indexes 8, 13, 18 and 23.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

std::string normalizePhysicalInterface(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (Lower(trimmed) == "auto") return "";
  std::string_view inner = trimmed;
  // The length test comes first because front() and back() are undefined on an empty view. Braces
  // are dropped for the GUID test alone: other text comes back with them, just trimmed.
  if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}') inner = TrimSpace(inner.substr(1, inner.size() - 2));
  if (IsGuidText(inner)) return Lower(inner);
  return std::string(trimmed);
}

// Empty (automatic) or a usable adapter GUID; the adapter itself is looked up only when
// a connection needs it.
Error validatePhysicalInterfaceChoice(std::string_view text) {
  if (text.empty()) return {};
  // Normalising first accepts braces and upper case. The word auto becomes an empty string here
  // and is refused, so it counts as the automatic choice only if normalised before the call.
  const std::string guid = normalizePhysicalInterface(text);
  if (IsGuidText(guid) && guid != "00000000-0000-0000-0000-000000000000") return {};
  return Error::New("select a Windows adapter from the network interface list");
}

Error validateGatewaySection(const GatewayConfig& section) { return validateGatewayConfig(section); }

// An absent section validates.
Error validateLANPairVisitorSection(const std::optional<LANPairVisitorConfig>& section) {
  return section ? validateLANPairVisitorConfig(*section) : Error();
}

Error validateGatewayIdentityFields(const Config* config) { return validateGatewayIdentity(config); }

Error validateDNSProxyPolicyConfig(DnsProxyConfig section) {
  if (auto group = dnspolicy::normalizeDNSDefaultGroup(section.DefaultGroup); !group.ok()) return group.error();
  for (const auto* list : {&EffectiveLocalUpstreams(section), &EffectiveRemoteUpstreams(section)}) {
    for (const UpstreamConfig& upstream : *list) {
      // Every entry must name a transport the pool knows, whatever else it sets.
      if (auto proto = dnspolicy::ParseProto(upstream.Proto); !proto.ok()) return proto.error();
      if (upstream.ServerName.empty() && upstream.BootstrapAddress.empty()) continue;
      if (auto endpoint = dnspolicy::Endpoint(upstream); !endpoint.ok()) return endpoint.error();
    }
  }
  // The cap comes first so that an oversized list costs no compilations.
  if (Error limit = dnspolicy::checkPolicyRegexpLimit(section.Policies); !limit.ok()) return limit;
  for (size_t i = 0; i < section.Policies.size(); ++i) {
    const PolicyConfig& policy = section.Policies[i];
    // Messages count policies from 1, so index 2 is reported as DNS policy 3.
    const int number = static_cast<int>(i + 1);
    if (!policy.Full.empty()) {
      auto full = dnspolicy::normalizeDNSPolicyDomain(policy.Full, false);
      if (!full.ok()) return Errorf("DNS policy %d: invalid full domain: %w", number, full.error());
    }
    if (!policy.Regexp.empty()) {
      auto re = dnspolicy::CompileDnsRegexp(policy.Regexp);
      if (!re.ok()) return Errorf("DNS policy %d: invalid regexp: %w", number, re.error());
    }
  }
  return {};
}

}  // namespace velora
