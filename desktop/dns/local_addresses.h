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

inline AddressKey AddressKeyV6(const uint8_t* sixteen) {
  AddressKey key{};
  std::memcpy(key.data(), sixteen, 16);
  return key;
}

}  // namespace velora
