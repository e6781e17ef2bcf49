// Refused LAN-pair attempts in the log of each device: who (the visitor's address on the
// gateway; the gateway and the service on the visitor) and why (a fixed reason, written
// as its catalogue text in the user's language), at info level.
//
// A peer that retries in a loop must not flood the log: each side writes at most
// kLANPairRefusalBurst lines per kLANPairRefusalWindow, and the first line after a
// window that dropped some says how many. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/foundation/keyed_log.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

enum class LANPairRefusal {
  kSourceNotAllowed,      // gateway: the visitor's address is not an allowed source
  kVisitorNotAuthorized,  // gateway: the visitor's key is not on the gateway's list
  kHandshakeFailed,       // either side: the pairing handshake did not complete
  kTargetNotGranted,      // gateway: the service asked for is not granted
  kNoApproval,            // gateway: the service's LAN route has no current approval
  kApprovalExpired,       // gateway: that approval expired
  kRouteChanged,          // gateway: the LAN interface or the service's direct route changed
  kLANUnreachable,        // gateway: the LAN service could not be reached
  kGatewayNotAuthorized,  // visitor: the gateway's key is not the configured one
  kGatewayRefused,        // visitor: the gateway denied the service
  kGatewayUnreachable,    // visitor: no connection to the gateway
};

// The catalogue key of a reason's text.
std::string_view LANPairRefusalKey(LANPairRefusal reason);
// The gateway's reason for a request its dial denied (the dial's error).
LANPairRefusal LANPairDialRefusal(const Error& err);
// The reason for a handshake that failed on either side.
LANPairRefusal LANPairHandshakeRefusal(const Error& err, bool gateway);
// The visitor's reason for a relay that did not open (`connected`: the gateway accepted
// the TCP connection).
LANPairRefusal LANPairVisitorRefusal(const Error& err, bool connected);

// "address:port", IPv6 in brackets: who, in a refusal's line.
std::string LANPairEndpointText(const netaddr::IPAddr& address, uint16_t port);

inline constexpr int kLANPairRefusalBurst = 20;
inline constexpr std::chrono::seconds kLANPairRefusalWindow{60};

class LANPairRefusalLog {
 public:
  // Without `log` nothing is written.
  explicit LANPairRefusalLog(std::shared_ptr<const TunnelLog> log,
                             std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Gateway: the attempt from `source` ("address:port") refused; `target` is "" when the
  // visitor named none yet.
  void GatewayRefused(const std::string& source, const std::string& target, LANPairRefusal reason);
  // Visitor: the relay to `target` through the gateway `gateway` refused.
  void VisitorRefused(const std::string& gateway, const std::string& target, LANPairRefusal reason);

 private:
  // Whether a line may be written now; writes the count of the lines left out first.
  bool Admit();

  const std::shared_ptr<const TunnelLog> log_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Clock::time_point window_start_{};
  int written_ = 0;
  int dropped_ = 0;
};

}  // namespace velora
