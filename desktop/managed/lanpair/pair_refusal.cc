#include "desktop/managed/lanpair/pair_refusal.h"

#include "desktop/managed/lanpair/paired_gateway.h"
#include "desktop/managed/lanpair/route_leases.h"
#include "internal/lanpair/paired_tls.h"
#include "internal/lanpair/protocol.h"
#include "internal/netaddr/host_port.h"

namespace velora {

std::string_view LANPairRefusalKey(LANPairRefusal reason) {
  switch (reason) {
    case LANPairRefusal::kSourceNotAllowed: return "lan_pair.reason_source_not_allowed";
    case LANPairRefusal::kVisitorNotAuthorized: return "lan_pair.reason_visitor_not_authorized";
    case LANPairRefusal::kHandshakeFailed: return "lan_pair.reason_handshake_failed";
    case LANPairRefusal::kTargetNotGranted: return "lan_pair.reason_target_not_granted";
    case LANPairRefusal::kNoApproval: return "lan_pair.reason_no_approval";
    case LANPairRefusal::kApprovalExpired: return "lan_pair.reason_approval_expired";
    case LANPairRefusal::kRouteChanged: return "lan_pair.reason_route_changed";
    case LANPairRefusal::kLANUnreachable: return "lan_pair.reason_lan_unreachable";
    case LANPairRefusal::kGatewayNotAuthorized: return "lan_pair.reason_gateway_not_authorized";
    case LANPairRefusal::kGatewayRefused: return "lan_pair.reason_gateway_refused";
    case LANPairRefusal::kGatewayUnreachable: return "lan_pair.reason_gateway_unreachable";
  }
  return "lan_pair.reason_handshake_failed";
}

LANPairRefusal LANPairDialRefusal(const Error& err) {
  if (err.Is(kErrLANTargetNotGranted)) return LANPairRefusal::kTargetNotGranted;
  if (err.Is(kErrLANRouteNotApproved)) return LANPairRefusal::kNoApproval;
  if (err.Is(kErrLANRouteApprovalExpired)) return LANPairRefusal::kApprovalExpired;
  if (err.Is(kErrLANRouteChanged)) return LANPairRefusal::kRouteChanged;
  return LANPairRefusal::kLANUnreachable;
}

LANPairRefusal LANPairHandshakeRefusal(const Error& err, bool gateway) {
  if (!err.Is(lanpair::kErrPeerNotAuthorized)) return LANPairRefusal::kHandshakeFailed;
  return gateway ? LANPairRefusal::kVisitorNotAuthorized : LANPairRefusal::kGatewayNotAuthorized;
}

LANPairRefusal LANPairVisitorRefusal(const Error& err, bool connected) {
  if (!connected) return LANPairRefusal::kGatewayUnreachable;
  if (err.Is(lanpair::kErrTargetRefused)) return LANPairRefusal::kGatewayRefused;
  return LANPairHandshakeRefusal(err, false);
}

std::string LANPairEndpointText(const netaddr::IPAddr& address, uint16_t port) {
  return netaddr::JoinHostPort(netaddr::FormatIPAddr(address), port);
}

LANPairRefusalLog::LANPairRefusalLog(std::shared_ptr<const TunnelLog> log, std::function<Clock::time_point()> now)
    : log_(std::move(log)), now_(std::move(now)) {}

bool LANPairRefusalLog::Admit() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  if (written_ == 0 || now - window_start_ >= kLANPairRefusalWindow) {
    if (dropped_ > 0) log_->Key(TunnelLogLevel::kInfo, "NET", "lan_pair.refusals_not_logged", dropped_);
    window_start_ = now;
    written_ = 0;
    dropped_ = 0;
  }
  if (written_ >= kLANPairRefusalBurst) {
    ++dropped_;
    return false;
  }
  ++written_;
  return true;
}

void LANPairRefusalLog::GatewayRefused(const std::string& source, const std::string& target, LANPairRefusal reason) {
  if (!log_ || !log_->Enabled(TunnelLogLevel::kInfo) || !Admit()) return;
  const std::string why = log_->Text(LANPairRefusalKey(reason));
  if (target.empty()) {
    log_->Key(TunnelLogLevel::kInfo, "NET", "lan_pair.gateway_refused", source, why);
  } else {
    log_->Key(TunnelLogLevel::kInfo, "NET", "lan_pair.gateway_refused_target", source, target, why);
  }
}

void LANPairRefusalLog::VisitorRefused(const std::string& gateway, const std::string& target, LANPairRefusal reason) {
  if (!log_ || !log_->Enabled(TunnelLogLevel::kInfo) || !Admit()) return;
  log_->Key(TunnelLogLevel::kInfo, "NET", "lan_pair.visitor_refused", gateway, target,
            log_->Text(LANPairRefusalKey(reason)));
}

}  // namespace velora
