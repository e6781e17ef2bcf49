#include "desktop/managed/lanpair/reset_window.h"

#include <algorithm>

namespace velora {
namespace {

constexpr uint8_t kRst = 0x04, kAck = 0x10;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

LANPairPeer Peer(std::span<const uint8_t> address, const uint8_t* port) {
  return {netaddr::FormatIPAddr(*netaddr::IPAddrFromBytes(address)), Be16(port)};
}

}  // namespace

bool ParseLANPairTcp(std::span<const uint8_t> packet, LANPairTcpHeader* out) {
  if (packet.empty()) return false;
  size_t ip_header = 0, total = 0, address_bytes = 0, source_at = 0, destination_at = 0;
  if ((packet[0] >> 4) == 4) {
    if (packet.size() < 20) return false;
    ip_header = static_cast<size_t>(packet[0] & 0x0f) * 4;
    total = Be16(&packet[2]);
    const bool fragment = (Be16(&packet[6]) & 0x3fff) != 0;  // more fragments or an offset
    if (ip_header < 20 || packet[9] != 6 || fragment) return false;
    address_bytes = 4, source_at = 12, destination_at = 16;
  } else if ((packet[0] >> 4) == 6) {
    if (packet.size() < 40 || packet[6] != 6) return false;
    ip_header = 40;
    total = 40 + static_cast<size_t>(Be16(&packet[4]));
    address_bytes = 16, source_at = 8, destination_at = 24;
  } else {
    return false;
  }
  if (total > packet.size() || total < ip_header + 20) return false;
  const uint8_t* tcp = packet.data() + ip_header;
  const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || ip_header + tcp_header > total) return false;
  out->source = Peer(packet.subspan(source_at, address_bytes), tcp);
  out->destination = Peer(packet.subspan(destination_at, address_bytes), tcp + 2);
  out->flags = tcp[13];
  out->payload = total - ip_header - tcp_header;
  return true;
}

pairedLANGatewayResets::pairedLANGatewayResets(std::vector<LANPairPeer> endpoints, std::set<LANPairPeer> pending,
                                               Clock::duration window)
    : endpoints_(std::move(endpoints)), expires_(Clock::now() + window), pending_(std::move(pending)) {}

std::pair<bool, Error> pairedLANGatewayResets::write(std::span<const uint8_t> packet,
                                                     const std::function<Error(std::span<const uint8_t>)>& write_tunnel) {
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_.empty() || Clock::now() >= expires_) return {false, Error()};
  LANPairTcpHeader tcp;
  if (!ParseLANPairTcp(packet, &tcp) || tcp.payload != 0 || (tcp.flags & ~kAck) != kRst) return {false, Error()};
  if (std::find(endpoints_.begin(), endpoints_.end(), tcp.source) == endpoints_.end()) return {false, Error()};
  if (pending_.erase(tcp.destination) == 0) return {false, Error()};  // at most one per connection
  if (pending_.empty()) done_.notify_all();
  lock.unlock();
  return {true, write_tunnel(packet)};
}

void pairedLANGatewayResets::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait_until(lock, expires_, [&] { return pending_.empty(); });
}

void pairedLANGatewayResets::expect(const LANPairPeer& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.insert(peer);
}

void pairedLANGatewayResets::forget(const LANPairPeer& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(peer);
  if (pending_.empty()) done_.notify_all();
}

size_t pairedLANGatewayResets::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

}  // namespace velora
