// The persistent IPv6 guard as an nftables table: the commands that create it in one
// transaction, and the mapping of its read-back onto the rule record the guard compares.
//
// The table "inet <rule name>" has one output chain that accepts loopback and drops IPv6
// to ::/1 and 8000::/1. The description travels as the chain's comment and as every
// rule's comment (nftables' JSON listing shows rule comments only). Pure; any thread.
#pragma once

#include <string>

#include "desktop/network/ipv6guard/ipv6_guard_rule.h"
#include "desktop/network/ipv6guard/nft_table_json.h"

namespace velora {

inline constexpr const char* kNftGuardFamily = "inet";
inline constexpr const char* kNftGuardChain = "output";

// One nftables transaction that creates the table for `rule` (fails when it exists).
std::string nftIPv6GuardCommands(const windowsIPv6Rule& rule);

// The rule record of a read-back table: Unrestricted only when the table holds exactly
// the objects nftIPv6GuardCommands makes (handles aside); Active, since a table in the
// kernel is always enforced.
windowsIPv6Rule nftIPv6GuardRule(const NftTable& table);

}  // namespace velora
