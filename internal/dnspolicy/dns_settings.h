// The settings the DNS policy library reads: one upstream server and one rule that steers
// names to a group. The library owns them; the desktop's `dns_proxy` section holds them
// (the key names below are those of its configuration file). Plain data.
#pragma once

#include <cstdint>
#include <string>

namespace velora {

// One upstream DNS server.
struct UpstreamConfig {
  std::string ServerName;        // "server_name", omitted when empty
  std::string BootstrapAddress;  // "bootstrap_address", omitted when empty
  std::string Addr;              // "addr": IP and port, or an https URL for DoH
  std::string Proto;             // "proto": "udp", "tcp", "dot", "doh", ...
  int64_t Weight = 0;            // "weight"
  std::string BindAddr;          // "bind_addr": source address, empty for none

  friend bool operator==(const UpstreamConfig&, const UpstreamConfig&) = default;
};

// One configured rule that steers names to a group.
struct PolicyConfig {
  std::string Suffix;   // "suffix"
  std::string Full;     // "full"
  std::string Regexp;   // "regexp"
  std::string Keyword;  // "keyword"
  std::string Group;    // "group"

  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;
};

}  // namespace velora
