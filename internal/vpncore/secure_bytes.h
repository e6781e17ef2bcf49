// Byte helpers for key material: comparisons that do not stop at the first difference,
// and wiping that the compiler may not drop.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velora::vpncore {

// True when both spans have the same length and the same bytes. For equal lengths the
// time taken does not depend on where the bytes differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites the bytes with zeros.
void Wipe(std::span<uint8_t> bytes);

}  // namespace velora::vpncore
