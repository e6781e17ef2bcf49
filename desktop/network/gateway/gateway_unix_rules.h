// The packet-filter rules of a gateway on Linux (iptables chains of its own and three
// jumps into them) and on macOS (one pf anchor of its own), built from the journal
// alone. Every rule carries the gateway's mark, "sstp-gateway:<owner>" as an iptables
// comment and "SSTPG_<owner>" as a pf tag, so removal tells its own rules from foreign
// ones.
//
// Pure builders; the plan preview prints what they return, the backend runs it.
#pragma once

#include <string>
#include <vector>

#include "desktop/network/gateway/gateway_journal.h"
#include "internal/runtime/result.h"

namespace velora {

using gatewayArgs = std::vector<std::string>;

struct linuxGatewayRuleSet {
  std::vector<gatewayArgs> forward;  // chain SSTPG_<owner>_F, table filter
  std::vector<gatewayArgs> nat;      // chain SSTPG_<owner>_N, table nat
};

struct linuxGatewayJump {
  std::string table;
  std::string chain;
  gatewayArgs rule;
};

std::string gatewayOwnerComment(const std::string& owner);  // "sstp-gateway:<owner>"
std::string gatewayOwnerTag(const std::string& owner);      // "SSTPG_<owner>"
std::string linuxGatewayChain(const std::string& owner, bool nat);

// Per source and published prefix: forward out, forward back (established), masquerade;
// the forward chain ends in one DROP.
linuxGatewayRuleSet linuxGatewayRules(const gatewayState& state);
// FORWARD from and to the tunnel into the forward chain, POSTROUTING out of the LAN
// into the NAT chain.
std::vector<linuxGatewayJump> linuxGatewayJumps(const gatewayState& state);

std::string darwinGatewayAnchor(const std::string& owner);  // "com.apple/corvel-<owner>"
// The anchor's rule text, every line ending in a line feed. Interface names are put
// into the text bare, so a name with anything but letters, digits, '_', '.' and '-'
// (blanks and braces would add rules) is refused.
Result<std::string> darwinGatewayRules(const gatewayState& state);

}  // namespace velora
