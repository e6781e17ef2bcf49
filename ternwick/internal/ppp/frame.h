// PPP frames, control packets and configuration options as the exit's authenticator
// sees them. Received frames may compress the address/control and protocol fields; the
// exit's own frames are always sent uncompressed (0xFF 0x03 and two protocol bytes).
//
// Pure functions; any thread. These are the PPP layer's own Frame and Packet, not the
// SSTP packet of the wire layer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/runtime/result.h"
#include "internal/wirenumbers/sstp_ppp.h"

namespace velora::ternwick::ppp {

using wirenumbers::kProtoCHAP;
using wirenumbers::kProtoIPCP;
using wirenumbers::kProtoIPv4;
using wirenumbers::kProtoIPv6;
using wirenumbers::kProtoIPv6CP;
using wirenumbers::kProtoLCP;
using wirenumbers::kProtoPAP;

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint16_t Protocol = 0;
  Bytes Payload;  // the PPP packet after the protocol field
};

struct Packet {
  uint8_t Code = 0;
  uint8_t ID = 0;
  Bytes Data;
  // Code, identifier, big-endian length (4 + data) and data.
  Bytes ToBytes() const;
};

struct Option {
  uint8_t Type = 0;
  Bytes Value;
  friend bool operator==(const Option&, const Option&) = default;
};

// A received frame's protocol and a view of its payload (into the bytes decoded).
struct FrameView {
  uint16_t Protocol = 0;
  std::span<const uint8_t> Payload;
};

// Protocol and payload of a received frame, or kErrProtocolRejected.
Result<Frame> Decode(std::span<const uint8_t> frame);
// The same without copying the payload.
Result<FrameView> DecodeView(std::span<const uint8_t> frame);
// The bytes to send: 0xFF 0x03, the two protocol bytes, the payload.
Bytes Encode(const Frame& frame);
// A frame carrying `packet` on `protocol`.
Frame MakeFrame(uint16_t protocol, const Packet& packet);

// Parses a packet of a control protocol: at least 4 bytes and a length field from 4 to
// the payload size (bytes past the length are ignored); else kErrProtocolRejected.
Result<Packet> ParsePacket(std::span<const uint8_t> payload);

// Parses an option list; a repeated type, a lone byte or a bad length gives
// kErrProtocolRejected. An empty list is valid.
Result<std::vector<Option>> Options(std::span<const uint8_t> bytes);
Bytes EncodeOptions(const std::vector<Option>& options);

}  // namespace velora::ternwick::ppp
