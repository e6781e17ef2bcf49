// Normalisation of rule groups and rule domains.
//
// Group names: "cn" is the local group, "global" the remote group, "block" answers
// NXDOMAIN; the configured default group may also be auto (empty).
//
// Stateless; any thread may call any function.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

inline const Error kErrInvalidDefaultGroup =
    Error::New("dns_proxy.default_group must be cn-local, local, cn, remote, global or auto");

// A rule's group: "", "cn", "local", "cn-local" -> "cn"; "global", "remote" -> "global";
// anything else lower-cased (so "block" stays "block").
std::string normalizePolicyGroup(std::string_view group);

// The configured default group: "cn", "global", or "" for auto; other words fail with
// kErrInvalidDefaultGroup.
Result<std::string> normalizeDNSDefaultGroup(std::string_view group);

// Trimmed, lower-cased, every trailing "." removed.
std::string normalizeDNSPolicyName(std::string_view name);
// normalizeDNSPolicyName, then every leading "." removed.
std::string normalizeDNSPolicySuffix(std::string_view suffix);

// The strict check of one domain (one leading "." allowed for a suffix): returns the
// lower-cased domain without leading or trailing dot, or "invalid DNS domain",
// "invalid DNS domain label" or "invalid character in DNS domain".
Result<std::string> normalizeDNSPolicyDomain(std::string_view value, bool suffix);

}  // namespace velora::dnspolicy
