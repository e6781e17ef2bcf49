// parseDNSPolicyFile: reads a rules text, one rule line per line (see dns_policy.h),
// blank lines and "#" comments skipped. A repeated rule in the same group is dropped; a
// repeated rule in another group is an error, as is a text without any rule.
//
// Stateless; any thread may call it with its own stream.
#pragma once

#include <istream>
#include <vector>

#include "internal/dnspolicy/dns_settings.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

Result<std::vector<PolicyConfig>> parseDNSPolicyFile(std::istream& in);

}  // namespace velora::dnspolicy
