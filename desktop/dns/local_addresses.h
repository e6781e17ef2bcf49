// The machine's own unicast addresses, read from the system each time it is asked.
//
// One file per platform: local_addresses_linux.cc (getifaddrs) and
// local_addresses_win.cc (GetAdaptersAddresses). Any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velora {

// 16 bytes; IPv4 written in its IPv4-mapped form (::ffff:a.b.c.d).
using AddressKey = std::array<uint8_t, 16>;

// Every address configured on an interface of this machine (this namespace on Linux).
std::vector<AddressKey> MachineAddresses();

inline AddressKey AddressKeyV4(const uint8_t* four) {
  AddressKey key{};
  key[10] = 0xff;
  key[11] = 0xff;
  std::memcpy(key.data() + 12, four, 4);
  return key;
}

// 127.0.0.0/8 (mapped) or ::1.
inline bool IsLoopbackKey(const AddressKey& key) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(key.data(), kLoopback6, 16) == 0) return true;
  return std::memcmp(key.data(), kMapped, 12) == 0 && key[12] == 127;
}

inline AddressKey AddressKeyV6(const uint8_t* sixteen) {
  AddressKey key{};
  std::memcpy(key.data(), sixteen, 16);
  return key;
}

}  // namespace velora
