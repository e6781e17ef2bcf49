// Endpoint: checks one configured upstream server and yields where to reach it.
//
// Errors are lower snake case texts (sentinels below) so that the configuration check
// can return them to the user as they are.
//
// Stateless; any thread may call it.
#pragma once

#include <string>

#include "internal/dnspolicy/dns_settings.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

inline const Error kErrInvalidDnsServerName = Error::New("invalid_dns_server_name");
inline const Error kErrInvalidDnsBootstrap = Error::New("invalid_dns_bootstrap");
inline const Error kErrUnsupportedDnsTransport = Error::New("unsupported_dns_transport");
inline const Error kErrInvalidDohUrl = Error::New("invalid_doh_url");
inline const Error kErrInvalidDnsEndpoint = Error::New("invalid_dns_endpoint");
inline const Error kErrUnsupportedDnsAddress = Error::New("unsupported_dns_address");

struct DnsEndpoint {
  std::string host;  // host name or literal address, without brackets
  int port = 0;
  std::string path;  // DoH only: the URL's escaped path, "/dns-query" when it has none
};

Result<DnsEndpoint> Endpoint(const UpstreamConfig& upstream);

}  // namespace velora::dnspolicy
