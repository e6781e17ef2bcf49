// PPPManager: IPCP. Asks for an address and two DNS servers, adopts what the server
// suggests in a Nak, drops what it rejects, and acknowledges the server's own request.
#include <algorithm>

#include "desktop/tunnel/ppp/ppp_manager.h"

namespace velora {
namespace {

// Treats an all-zero address like a missing one. Zero is what the client sends to ask for a value,
// so getting it back means that nothing was assigned.
std::optional<IPv4Bytes> Usable(const std::optional<IPv4Bytes>& addr) {
  if (!addr || *addr == IPv4Bytes{0, 0, 0, 0}) return std::nullopt;
  return addr;
}

// Replaces the first "IPCP" of the text by "IPCP Configure-Nak".
Error InNak(const Error& err) {
  // The original error stays attached as the cause; only the text shown to the user changes.
  std::string text = err.message();
  if (size_t at = text.find("IPCP"); at != std::string::npos) text.replace(at, 4, "IPCP Configure-Nak");
  return Error::WithCauses(std::move(text), {err});
}

}  // namespace

// Needs state_mu_ held. ClearStage takes signal_mu_ inside it, so the lock order is state_mu_
// first, then signal_mu_.
void PPPManager::ResetIPCPLocked() {
  client_ipcp_config_acked_ = false;
  server_ipcp_config_acked_ = false;
  ipcp_request_outstanding_ = false;
  last_ipcp_request_options_.clear();
  last_peer_ipcp_options_.clear();
  has_peer_ipcp_request_ = false;
  negotiation_complete_ = false;
  // Raising both counters disowns work already under way: a callback thread holding the old
  // generation returns without calling, and a Nak or Reject handler holding the old serial sends
  // nothing.
  ++ipcp_generation_;
  ++ipcp_request_serial_;
  ClearStage(&PPPManager::ipcp_completed_);
}

void PPPManager::RefreshIPCPStateLocked() {
  if (client_ipcp_config_acked_) {
    ipcp_state_ = PPPState::kAckRcvd;
  } else if (server_ipcp_config_acked_) {
    ipcp_state_ = PPPState::kAckSent;
  } else {
    ipcp_state_ = PPPState::kReqSent;
  }
}

// Called after each direction is acknowledged, in whichever order that happens; the second call
// opens IPCP. Once it is open the first check returns, so answering a repeated server request
// starts no second callback.
void PPPManager::CompleteIPCPLocked() {
  if (stopped_ || negotiation_complete_) return;
  if (!client_ipcp_config_acked_ || !server_ipcp_config_acked_) {
    RefreshIPCPStateLocked();
    return;
  }
  ipcp_state_ = PPPState::kOpened;
  negotiation_complete_ = true;
  SetPhase(PPPPhase::kOpened);
  PostStage(&PPPManager::ipcp_completed_);
  if (on_negotiation_complete_) {
    const uint64_t generation = ipcp_generation_;
    // The callback gets a thread of its own because state_mu_ is held here and getters such as
    // GetLocalIP take it. The destructor joins these threads, so the callback must not destroy the
    // manager.
    callback_threads_.emplace_back([this, generation] {
      std::function<void()> callback;
      {
        std::lock_guard l(state_mu_);
        // Stop, a fatal error or a reset may have come between starting this thread and running
        // it; the callback is then skipped.
        if (stopped_ || !negotiation_complete_ || ipcp_generation_ != generation) return;
        callback = on_negotiation_complete_;
      }
      callback();
    });
  }
}

// Sends a Configure-Request and makes it the one that replies are matched against. With a `serial`
// it sends only while that request is still outstanding: an answer to request 5 that is processed
// after request 6 went out returns success and sends nothing. Without one, as for the first
// request, it sends regardless.
Error PPPManager::SendIPCPRequestOptionsAfter(std::span<const uint8_t> options, std::optional<uint64_t> serial) {
  // Held across the write, so requests leave in the order in which their identifiers and serials
  // were recorded.
  std::lock_guard send_lock(ipcp_send_mu_);
  if (Result<std::vector<IPCPOption>> parsed = ParseIPCPOptions(options); !parsed.ok()) return parsed.error();
  const uint8_t id = NextMessageID();
  uint64_t my_serial;
  {
    std::lock_guard l(state_mu_);
    if (stopped_) return Error::New("PPP negotiation stopped");
    if (serial && (!ipcp_request_outstanding_ || ipcp_request_serial_ != *serial)) return Error();
    // All of this is recorded before the write, because the reply can be handled on the processing
    // loop before SendPPPPacket returns.
    client_ipcp_config_acked_ = false;
    negotiation_complete_ = false;
    last_ipcp_request_id_ = id;
    last_ipcp_request_options_.assign(options.begin(), options.end());
    ipcp_request_outstanding_ = true;
    my_serial = ++ipcp_request_serial_;
    // The server's own request stays acknowledged when the client changes its options; only the
    // client's half starts again.
    ipcp_state_ = server_ipcp_config_acked_ ? PPPState::kAckSent : PPPState::kReqSent;
    SetPhase(PPPPhase::kNetwork);
    ClearStage(&PPPManager::ipcp_completed_);
  }
  Error err = SendPPPPacket(wirenumbers::kProtoIPCP, 1, id, options);
  if (err) {
    std::lock_guard l(state_mu_);
    // A reset during the write raises the serial, and this late failure then leaves the newer
    // state alone.
    if (ipcp_request_serial_ == my_serial) {
      ipcp_request_outstanding_ = false;
      client_ipcp_config_acked_ = false;
      negotiation_complete_ = false;
      SetPhase(PPPPhase::kNetwork);
      RefreshIPCPStateLocked();
    }
  }
  return err;
}

Error PPPManager::HandleIPCPPacket(const PPPPacket& p) {
  {
    std::lock_guard l(state_mu_);
    if (stopped_) return Error::New("PPP negotiation stopped");
    // Returned as an error, this ends the session: the processing loop closes it when a handler
    // fails.
    if (auth_protocol_ != 0 && auth_state_ != PPPState::kOpened) {
      return Error::New("IPCP received before authentication completed");
    }
    const PPPPhase ph = phase();
    // A server request that comes before LCP has opened is ignored, so a later repeat can still be
    // answered. The lcp_state_ test lets one through in the gap between authentication and the
    // move to kNetwork.
    if (p.Code == 1 && ph != PPPPhase::kNetwork && ph != PPPPhase::kOpened && lcp_state_ != PPPState::kOpened) {
      return Error();
    }
  }
  switch (p.Code) {
    case 1:
      return HandleIPCPConfigureRequest(p);
    case 2:
      return HandleIPCPConfigureAck(p);
    case 3:
      return HandleIPCPConfigureNak(p);
    case 4:
      return HandleIPCPConfigureReject(p);
    default:
      return Error();
  }
}

Error PPPManager::HandleIPCPConfigureAck(const PPPPacket& p) {
  std::lock_guard l(state_mu_);
  if (stopped_) return Error::New("PPP negotiation stopped");
  // An Ack counts only for the outstanding request and only if it repeats that request's options
  // exactly; others are ignored as stale.
  if (!ipcp_request_outstanding_ || client_ipcp_config_acked_ || p.ID != last_ipcp_request_id_ ||
      p.Length != p.Data.size() + 4 || p.Data != last_ipcp_request_options_) {
    return Error();
  }
  Result<std::optional<IPv4Bytes>> local = FindIPCPIPv4Option(p.Data, kIPCPOptIPAddress);
  if (!local.ok()) return local.error();
  // A server that acknowledges the first request, whose address is zero, has assigned nothing, and
  // the session can't go on without an address.
  if (!Usable(*local)) return Error::New("IPCP ACK did not negotiate a usable local IPv4 address");
  Result<std::optional<IPv4Bytes>> primary = FindIPCPIPv4Option(p.Data, kIPCPOptPrimaryDNS);
  Result<std::optional<IPv4Bytes>> secondary = FindIPCPIPv4Option(p.Data, kIPCPOptSecondaryDNS);
  local_ip_ = *local;
  // DNS servers are optional: a malformed or zero entry leaves the field empty and does not fail
  // the Ack.
  primary_dns_ = primary.ok() ? Usable(*primary) : std::nullopt;
  secondary_dns_ = secondary.ok() ? Usable(*secondary) : std::nullopt;
  client_ipcp_config_acked_ = true;
  ipcp_request_outstanding_ = false;
  CompleteIPCPLocked();
  return Error();
}

Error PPPManager::HandleIPCPConfigureRequest(const PPPPacket& p) {
  if (p.Length != p.Data.size() + 4) return Error::New("invalid IPCP Configure-Request length");
  if (Result<std::vector<IPCPOption>> parsed = ParseIPCPOptions(p.Data); !parsed.ok()) {
    return Errorf("parse peer IPCP Configure-Request: %w", parsed.error());
  }
  Result<std::optional<IPv4Bytes>> remote = FindIPCPIPv4Option(p.Data, kIPCPOptIPAddress);
  if (!remote.ok()) return remote.error();
  {
    std::unique_lock l(state_mu_);
    if (stopped_) return Error::New("PPP negotiation stopped");
    // After opening, only an exact repeat (same identifier, same options) is acknowledged again,
    // as when the first Ack was lost.
    if (negotiation_complete_ &&
        !(has_peer_ipcp_request_ && p.ID == last_peer_ipcp_request_id_ && p.Data == last_peer_ipcp_options_)) {
      // The server renegotiates an open IPCP: this session's addresses are no longer valid.
      const Error restarted = Error::New("peer restarted IPCP after it opened; reconnect the SSTP session");
      ResetIPCPLocked();
      stopped_ = true;
      ipcp_state_ = PPPState::kStopped;
      SetPhase(PPPPhase::kDead);
      l.unlock();
      // Posted before the cancel, so that WaitForStage has this cause to report and not a bare
      // cancellation.
      PostError(restarted);
      run_ctx_->Cancel();
      return restarted;  // the processing loop closes the session
    }
  }
  // The Ack returns the server's options unchanged. state_mu_ is free here because the send path
  // takes it in WriteContext, which is why stopped_ is tested again below.
  if (Error e = SendPPPPacket(wirenumbers::kProtoIPCP, 2, p.ID, p.Data); e) return e;
  std::lock_guard l(state_mu_);
  if (stopped_) return Error::New("PPP negotiation stopped");
  if (Usable(*remote)) remote_ip_ = *remote;
  server_ipcp_config_acked_ = true;
  last_peer_ipcp_request_id_ = p.ID;
  last_peer_ipcp_options_ = p.Data;
  has_peer_ipcp_request_ = true;
  CompleteIPCPLocked();
  return Error();
}

Error PPPManager::HandleIPCPConfigureNak(const PPPPacket& p) {
  Result<std::vector<IPCPOption>> naked = ParseIPCPOptions(p.Data);
  if (!naked.ok()) return InNak(naked.error());
  uint64_t serial;
  std::vector<uint8_t> mine;
  {
    std::lock_guard l(state_mu_);
    if (stopped_ || !ipcp_request_outstanding_ || p.ID != last_ipcp_request_id_ || p.Length != p.Data.size() + 4) {
      return Error();
    }
    // Copied under the lock and used after it is released; the serial later tells whether the copy
    // is still current.
    serial = ipcp_request_serial_;
    mine = last_ipcp_request_options_;
  }
  Result<std::vector<IPCPOption>> options = ParseIPCPOptions(mine);
  if (!options.ok()) return options.error();
  // Merges the suggestions into the client's last request: a Nak with only option 3 replaces the
  // address and leaves 0x81 and 0x83 as they were. Other option types are skipped.
  for (const IPCPOption& nak : *naked) {
    const uint8_t type = nak[0];
    if (type != kIPCPOptIPAddress && type != kIPCPOptPrimaryDNS && type != kIPCPOptSecondaryDNS) continue;
    auto same = std::find_if(options->begin(), options->end(), [type](const IPCPOption& o) { return o[0] == type; });
    if (same != options->end()) {
      *same = nak;
    } else {
      // A suggestion for an option that the last request lacked is added to the next one.
      options->push_back(nak);
    }
  }
  // The stage deadline isn't renewed here, so a server that keeps sending Naks runs into the IPCP
  // timeout.
  return SendIPCPRequestOptionsAfter(JoinIPCPOptions(*options), serial);
}

Error PPPManager::HandleIPCPConfigureReject(const PPPPacket& p) {
  Result<std::vector<IPCPOption>> rejected = ParseIPCPOptions(p.Data);
  if (!rejected.ok()) return rejected.error();
  uint64_t serial;
  std::vector<uint8_t> mine;
  {
    std::lock_guard l(state_mu_);
    if (stopped_ || !ipcp_request_outstanding_ || p.ID != last_ipcp_request_id_ || p.Length != p.Data.size() + 4) {
      return Error();
    }
    serial = ipcp_request_serial_;
    mine = last_ipcp_request_options_;
  }
  // An empty Reject would pass the cursor check below and send the same request again.
  if (rejected->empty()) return Error();
  Result<std::vector<IPCPOption>> options = ParseIPCPOptions(mine);
  if (!options.ok()) return options.error();
  std::vector<IPCPOption> kept;
  size_t cursor = 0;
  bool dropped_address = false;
  // Walks both lists together. For a request of 3, 0x81, 0x83, a Reject of 0x81, 0x83 moves the
  // cursor to 2 and keeps option 3; a Reject of 0x83, 0x81 stops at 1 and is ignored as out of
  // order.
  for (const IPCPOption& o : *options) {
    if (cursor < rejected->size() && o == (*rejected)[cursor]) {
      dropped_address |= o[0] == kIPCPOptIPAddress;
      ++cursor;
    } else {
      kept.push_back(o);
    }
  }
  if (cursor != rejected->size()) return Error();  // not the client's options, in order
  // Tested after the cursor check, so a Reject that doesn't match the request can't end the
  // session.
  if (dropped_address) return Error::New("peer rejected required IPCP IP-Address option");
  return SendIPCPRequestOptionsAfter(JoinIPCPOptions(kept), serial);
}

}  // namespace velora
