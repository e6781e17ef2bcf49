/*
 * Turns a flow's receive buffer into a TCP window field, reads the scale that field is shifted by,
 * and lowers the field in a finished segment. The functions keep no state.
 */
#include "ternwick/packetgateway/window_credit.h"

#include <algorithm>

namespace velora::packetgateway {

uint16_t creditWindow(int64_t receiveBytes, uint8_t scale, uint16_t initial, bool settingUp, bool retired) {
  if (retired || receiveBytes <= 0) return 0;
  int64_t credit = receiveBytes / 2;
  if (settingUp) credit = std::min<int64_t>(credit, initial);
  // The shift stops at 14, TCP's largest scale. 262,144 bytes unscaled give 131,072, cut to
  // 65,535.
  return uint16_t(std::min<int64_t>(credit >> std::min<uint8_t>(scale, 14), 65'535));
}

std::optional<uint8_t> windowScaleOption(Bytes tcp) {
  if (tcp.size() < 20) return std::nullopt;
  const size_t end = size_t(tcp[12] >> 4) * 4;
  if (end < 20 || end > tcp.size()) return std::nullopt;
  for (size_t i = 20; i < end;) {
    const uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A length below 2 could stall the loop; one past end would read outside the header.
    if (i + 1 >= end || tcp[i + 1] < 2 || i + tcp[i + 1] > end) return std::nullopt;
    if (kind == 3) {
      if (tcp[i + 1] != 3) return std::nullopt;
      return tcp[i + 2];
    }
    i += tcp[i + 1];
  }
  return uint8_t(0);
}

bool clampAdvertisement(std::span<uint8_t> packet, const parsedPacket& p, uint16_t window) {
  const size_t at = size_t(p.payload.data() - p.raw.data());
  if (p.payload.size() < 20 || p.raw.data() != packet.data() || at + p.payload.size() > packet.size()) return false;
  uint8_t* tcp = packet.data() + at;
  if (window >= uint16_t(tcp[14] << 8 | tcp[15])) return false;
  tcp[14] = uint8_t(window >> 8);
  tcp[15] = uint8_t(window);
  // The checksum field must be zero while p, which views these bytes, is summed.
  tcp[16] = tcp[17] = 0;
  const uint16_t sum = transportChecksum(p);
  tcp[16] = uint8_t(sum >> 8);
  tcp[17] = uint8_t(sum);
  return true;
}

}  // namespace velora::packetgateway
