// The receive window the client may see for a flow with tuned buffers: never more than
// half the flow's reserved receive buffer. Pure functions over one TCP segment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ternwick/packetgateway/ip_packet.h"

namespace velora::packetgateway {

// The window field for a segment of a flow whose receive buffer is receiveBytes and
// whose SYN-ACK announced `scale` and `initial`: half the buffer, no more than the
// SYN-ACK's window while the flow is being set up, 0 once it is retired.
uint16_t creditWindow(int64_t receiveBytes, uint8_t scale, uint16_t initial, bool settingUp, bool retired);

// The window-scale option of a SYN segment (tcp: the transport part); 0 when absent,
// nullopt when the options are malformed.
std::optional<uint8_t> windowScaleOption(Bytes tcp);

// Lowers the window field of the TCP segment p (parsed from `packet`) to `window` and
// rewrites its checksum; false (the packet untouched) when the field is already lower.
bool clampAdvertisement(std::span<uint8_t> packet, const parsedPacket& p, uint16_t window);

}  // namespace velora::packetgateway
