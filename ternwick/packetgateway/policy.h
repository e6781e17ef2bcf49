// Target policies: whether the remote client may reach a target.
//
// PublicPolicy, the default, lets the client reach public unicast addresses only, never
// the exit machine itself or its attached networks. The one exception is the account's
// DNS servers on port 53, which stay reachable in private or blocked ranges but not
// inside the exit machine's own networks. Pure and immutable: any thread.
#pragma once

#include <string>
#include <vector>

#include "ternwick/packetgateway/flow.h"

namespace velora::packetgateway {

class Policy {
 public:
  virtual ~Policy() = default;
  // network is "tcp4", "tcp6", "udp4" or "udp6".
  virtual bool Allow(const std::string& network, const Target& target) const = 0;
};

class PublicPolicy : public Policy {
 public:
  PublicPolicy() = default;
  PublicPolicy(std::vector<Address> dns, std::vector<Address> local_addresses, std::vector<Prefix> local_prefixes)
      : DNS(std::move(dns)), LocalAddresses(std::move(local_addresses)), LocalPrefixes(std::move(local_prefixes)) {}

  bool Allow(const std::string& network, const Target& target) const override;

  std::vector<Address> DNS;
  std::vector<Address> LocalAddresses;
  std::vector<Prefix> LocalPrefixes;
};

}  // namespace velora::packetgateway
