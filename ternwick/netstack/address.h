// Network addresses and transport tuples of the user-space stack.
//
// An Address is a 4-byte (IPv4) or 16-byte (IPv6) value held inline; a TupleKey names
// one TCP connection from the stack's side (local = the address the client dialled).
// Plain values: any thread may use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace velora::netstack {

struct Address {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4, 16, or 0 for "no address"

  static Address V4(std::span<const uint8_t> b) {
    Address a;
    std::memcpy(a.bytes.data(), b.data(), 4);
    a.len = 4;
    return a;
  }
  static Address V6(std::span<const uint8_t> b) {
    Address a;
    std::memcpy(a.bytes.data(), b.data(), 16);
    a.len = 16;
    return a;
  }
  // Parses dotted IPv4 or textual IPv6; an empty Address when the text is neither.
  static Address Parse(const std::string& text);

  bool is_v4() const { return len == 4; }
  bool is_v6() const { return len == 16; }
  std::span<const uint8_t> span() const { return {bytes.data(), len}; }
  std::string ToString() const;

  friend bool operator==(const Address& a, const Address& b) {
    return a.len == b.len && std::memcmp(a.bytes.data(), b.bytes.data(), a.len) == 0;
  }
};

// One TCP connection as the stack sees it.
struct TupleKey {
  Address local;
  uint16_t local_port = 0;
  Address remote;
  uint16_t remote_port = 0;

  friend bool operator==(const TupleKey& a, const TupleKey& b) {
    return a.local_port == b.local_port && a.remote_port == b.remote_port && a.local == b.local &&
           a.remote == b.remote;
  }
};

struct TupleKeyHash {
  size_t operator()(const TupleKey& k) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(k.local.bytes.data(), k.local.len);
    mix(k.remote.bytes.data(), k.remote.len);
    uint32_t ports = (uint32_t{k.local_port} << 16) | k.remote_port;
    mix(reinterpret_cast<const uint8_t*>(&ports), sizeof ports);
    return static_cast<size_t>(h);
  }
};

}  // namespace velora::netstack
