// Low-water marks of the gateway's statistics: 0 means "none seen yet".
#pragma once

#include <cstdint>

namespace velora::packetgateway {

inline void lowerMin(int64_t& min, int64_t v) {
  if (min == 0 || v < min) min = v;
}

}  // namespace velora::packetgateway
