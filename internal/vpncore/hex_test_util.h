// Test helper: hexadecimal text to bytes (spaces ignored).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velora::vpncore::testing {

// Pairs up hexadecimal digits of either case, holding the first of a pair until the second
// arrives, so "1 0" gives 0x10; other characters are skipped and an unpaired last digit is
// dropped.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int pending = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  return out;
}

// Shorter text leaves zeros at the end; longer text is cut to N bytes.
template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view text) {
  std::vector<uint8_t> v = Hex(text);
  std::array<uint8_t, N> out{};
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

}  // namespace velora::vpncore::testing
