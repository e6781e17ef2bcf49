// The Internet checksum (RFC 1071) and the TCP/UDP pseudo-header sum.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <span>

#include "ternwick/netstack/address.h"

namespace velora::netstack {

// Adds the bytes to a running 32-bit one's-complement sum (big-endian 16-bit words; an odd
// final byte is padded with zero). Chain calls only at even offsets.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> bytes);
// Folds and complements: the value to store in a checksum field (0 for a correct packet).
uint16_t ChecksumFinish(uint32_t sum);
// The sum of the IPv4 (12-byte) or IPv6 (40-byte) pseudo-header.
uint32_t PseudoHeaderSum(const Address& src, const Address& dst, uint8_t protocol, uint32_t length);

}  // namespace velora::netstack
