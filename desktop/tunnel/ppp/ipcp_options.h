// IPCP option lists: validation and lookup of the IPv4 options the client uses
// (3 IP-Address, 129 Primary-DNS-Address, 131 Secondary-DNS-Address).
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/runtime/result.h"

namespace velora {

inline constexpr uint8_t kIPCPOptIPAddress = 3;
inline constexpr uint8_t kIPCPOptPrimaryDNS = 129;
inline constexpr uint8_t kIPCPOptSecondaryDNS = 131;

using IPv4Bytes = std::array<uint8_t, 4>;
using IPCPOption = std::vector<uint8_t>;  // the whole option: type, length, value

// Walks an option list; each option is copied. The IPv4 options must have length 6 and
// appear at most once.
Result<std::vector<IPCPOption>> ParseIPCPOptions(std::span<const uint8_t> bytes);
// The address of the first option of `type`, nullopt when there is none.
Result<std::optional<IPv4Bytes>> FindIPCPIPv4Option(std::span<const uint8_t> bytes, uint8_t type);

std::vector<uint8_t> JoinIPCPOptions(const std::vector<IPCPOption>& options);

}  // namespace velora
