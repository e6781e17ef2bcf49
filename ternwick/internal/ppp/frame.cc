/*
 * Converts between raw bytes and frames, packets and options without keeping any state. Received
 * bytes go through DecodeView or Decode, the payload through ParsePacket, and an option list
 * through Options, with lengths checked before the bytes they cover are read. Sending runs the
 * other way, from EncodeOptions through MakeFrame to Encode.
 */
#include "ternwick/internal/ppp/frame.h"

#include <algorithm>

#include "ternwick/internal/ppp/errors.h"

namespace velora::ternwick::ppp {

Bytes Packet::ToBytes() const {
  size_t length = 4 + Data.size();
  Bytes out = {Code, ID, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

Result<FrameView> DecodeView(std::span<const uint8_t> frame) {
  // Must come before the protocol test: 0xFF is odd and would otherwise be taken for a one-byte
  // protocol.
  if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03) frame = frame.subspan(2);
  if (frame.empty()) return kErrProtocolRejected;
  FrameView out;
  // An odd byte ends the protocol field: 0x21 alone means 0x0021, while 0xC0 is even and needs a
  // second, odd byte, as in 0xC0 0x21.
  if (frame[0] & 0x01) {
    out.Protocol = frame[0];
    out.Payload = frame.subspan(1);
  } else {
    if (frame.size() < 2 || !(frame[1] & 0x01)) return kErrProtocolRejected;
    out.Protocol = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    out.Payload = frame.subspan(2);
  }
  return out;
}

Result<Frame> Decode(std::span<const uint8_t> frame) {
  Result<FrameView> view = DecodeView(frame);
  if (!view.ok()) return view.error();
  return Frame{view->Protocol, Bytes(view->Payload.begin(), view->Payload.end())};
}

Bytes Encode(const Frame& frame) {
  Bytes out = {0xFF, 0x03, static_cast<uint8_t>(frame.Protocol >> 8), static_cast<uint8_t>(frame.Protocol)};
  out.insert(out.end(), frame.Payload.begin(), frame.Payload.end());
  return out;
}

Frame MakeFrame(uint16_t protocol, const Packet& packet) { return Frame{protocol, packet.ToBytes()}; }

Result<Packet> ParsePacket(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return kErrProtocolRejected;
  size_t length = static_cast<size_t>(payload[2] << 8 | payload[3]);
  // A length under 4 would put the end of the data range before its start.
  if (length < 4 || length > payload.size()) return kErrProtocolRejected;
  return Packet{payload[0], payload[1], Bytes(payload.begin() + 4, payload.begin() + length)};
}

Result<std::vector<Option>> Options(std::span<const uint8_t> bytes) {
  std::vector<Option> out;
  while (!bytes.empty()) {
    if (bytes.size() < 2) return kErrProtocolRejected;
    size_t length = bytes[1];
    // The length counts the type and length bytes too, so 01 04 05 DC holds a two-byte value. The
    // minimum of 2 also makes every pass consume input, which ends the loop.
    if (length < 2 || length > bytes.size()) return kErrProtocolRejected;
    uint8_t type = bytes[0];
    if (std::any_of(out.begin(), out.end(), [&](const Option& o) { return o.Type == type; })) {
      return kErrProtocolRejected;
    }
    out.push_back(Option{type, Bytes(bytes.begin() + 2, bytes.begin() + length)});
    bytes = bytes.subspan(length);
  }
  return out;
}

Bytes EncodeOptions(const std::vector<Option>& options) {
  Bytes out;
  for (const Option& o : options) {
    out.push_back(o.Type);
    // One byte holds the length, so a value may have at most 253 bytes.
    out.push_back(static_cast<uint8_t>(o.Value.size() + 2));
    out.insert(out.end(), o.Value.begin(), o.Value.end());
  }
  return out;
}

}  // namespace velora::ternwick::ppp
