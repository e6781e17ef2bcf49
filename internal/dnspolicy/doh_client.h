// DohClient: DNS over HTTPS (POST, "application/dns-message") over libcurl.
//
// An unbound exchange (no source address, control hook, bootstrap address or server
// name) uses the shared client: handles with their open connections are kept for reuse,
// at most 10 idle in total and 2 per host, each for at most 30 s, and follow redirects
// only to https. A bound exchange uses a handle of its own that connects only to the
// bootstrap address or the URL's literal address, through a socket bound to the source
// with the control hook applied, follows no redirect, and is closed afterwards.
// Every request takes at most 5 s, never uses a proxy, and verifies the certificate and
// host name; a body over 4096 bytes is an error.
//
// Thread-safe: any number of exchanges may run at once; the idle set has its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "internal/dnspolicy/upstream_server.h"
#include "internal/dnspolicy/upstream_tls.h"
#include "internal/dnspolicy/upstream_transport.h"
#include "internal/netio/https_exchange.h"

namespace velora::dnspolicy {

inline const Error kErrBoundDohNeedsIP =
    Error::New("bound doh upstream requires an IP URL; hostname bootstrap is not configured");

class DohClient {
 public:
  explicit DohClient(std::shared_ptr<const UpstreamTls> tls);
  ~DohClient();
  DohClient(const DohClient&) = delete;
  DohClient& operator=(const DohClient&) = delete;

  Result<DnsResponse> Exchange(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query);
  // Handles kept for reuse (for tests of the limits).
  size_t IdleHandles() const;

 private:
  struct Idle {
    netio::HttpsHandle handle;
    std::string host;
    Clock::time_point since;
  };
  // A kept handle for `host`, or a new one.
  netio::HttpsHandle takeIdle(const std::string& host);
  void giveBack(netio::HttpsHandle handle, const std::string& host);

  std::shared_ptr<const UpstreamTls> tls_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
};

}  // namespace velora::dnspolicy
