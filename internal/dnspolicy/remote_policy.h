// ParseRemotePoliciesContext: reads the downloaded remote rule document and returns
// its rules in the engine's form, minus every rule a local rule already covers.
//
// Two dialects. The strict one (strict full tunnel, or a default group other than auto)
// is the one-line rule syntax of dns_policy.h, where a bare word is a keyword and every
// group must be cn, global or block (in any of their spellings). The lenient one (default
// group auto) also takes unchecked suffixes, bare words and unknown types as keywords,
// and any group word. Any error names its line and yields no rules at all.
//
// Stateless; any thread may call it with its own stream. Cancellation: the context is
// checked before each line.
#pragma once

#include <istream>
#include <string_view>
#include <vector>

#include "internal/dnspolicy/dns_settings.h"
#include "internal/dnspolicy/dns_policy.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

Result<std::vector<DnsPolicy>> ParseRemotePoliciesContext(const Ctx& ctx, std::istream& document,
                                                          const std::vector<PolicyConfig>& localRules,
                                                          std::string_view defaultGroup, bool strict);

}  // namespace velora::dnspolicy
