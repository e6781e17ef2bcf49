// IPv6CP client and router-advertisement reader of the PPP client.
//
// Agrees 64-bit interface identifiers with the server over IPv6CP and then takes the
// client's global address, the server's address and the IPv6 DNS servers from the
// server's router advertisements. It sends nothing by itself: every packet goes through
// the send function its caller passes in, so the owner decides framing and locking.
//
// Not thread-safe: the owner (PPPManager) serialises every call under its own lock.
// Portable: standard library and the runtime only; randomness comes from the injected
// source (the system's cryptographic source by default).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/runtime/error.h"

namespace velora::ipv6ppp {

using InterfaceID = std::array<uint8_t, 8>;
using IPv6Address = std::array<uint8_t, 16>;

// Sends one IPv6CP packet (protocol 0x8057) with the given code, identifier and data.
using SendFunc = std::function<Error(uint8_t code, uint8_t id, std::span<const uint8_t> data)>;
// Fills the buffer with cryptographically random bytes.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

// The system's cryptographic random source.
Error SystemRandom(std::span<uint8_t> out);

inline constexpr uint16_t kProtocolIPv6CP = 0x8057;

struct RouterAddresses {
  IPv6Address local;  // the client's global address (advertised prefix + own identifier)
  IPv6Address peer;   // the server's address (advertised prefix + server identifier)
};

class Client {
 public:
  explicit Client(RandomSource random = SystemRandom) : random_(std::move(random)) {}

  // Draws the client's identifier, sends the first Configure-Request and then answers a
  // server Configure-Request that arrived before the start.
  Error Start(const SendFunc& send);
  // Handles one received IPv6CP packet; errors are fatal for the PPP session. Before
  // Start the latest Configure-Request is held (servers open IPCP and IPv6CP at once)
  // and every other packet is dropped.
  Error Handle(uint8_t code, uint8_t id, std::span<const uint8_t> data, const SendFunc& send);
  // Reads a router advertisement (a whole IPv6 packet). Returns the addresses when the
  // advertisement passes every check and replaces the DNS list; nullopt leaves all alone.
  std::optional<RouterAddresses> Addresses(std::span<const uint8_t> packet);
  // DNS servers of the last accepted advertisement.
  std::vector<IPv6Address> DNS() const { return dns_; }

  const InterfaceID& local() const { return local_; }
  const InterfaceID& peer() const { return peer_; }
  bool acked() const { return acked_; }
  bool peer_acked() const { return peer_acked_; }

 private:
  Error SendRequest(const SendFunc& send);

  struct EarlyRequest {
    uint8_t id = 0;
    std::vector<uint8_t> data;
  };

  RandomSource random_;
  std::optional<EarlyRequest> early_request_;  // one at most; a later one replaces it
  std::vector<IPv6Address> dns_;
  InterfaceID local_{};
  InterfaceID peer_{};
  uint8_t id_ = 0;
  bool started_ = false;
  bool acked_ = false;
  bool peer_acked_ = false;
};

// True for an address of global scope in the usual address-type sense: not unspecified,
// loopback, multicast or link-local (unique-local fc00::/7 counts).
bool IsGlobalUnicast(const IPv6Address& addr);
bool IsIPv4Mapped(const IPv6Address& addr);

// The ICMPv6 checksum over the pseudo-header and `message` (checksum field included as
// it stands); a correct message sums to 0.
uint16_t ICMPv6Checksum(const IPv6Address& src, const IPv6Address& dst,
                        std::span<const uint8_t> message);

}  // namespace velora::ipv6ppp
