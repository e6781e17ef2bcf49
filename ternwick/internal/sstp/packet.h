// SSTP packets on the server side: reading one packet with the server's strict validity
// rules (Read), building control packets (Control) and data packets (Data), and the
// message and attribute vocabulary that the exit uses, including the crypto binding
// request it always makes.
//
// Read runs on the session's reader thread; the builders are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/runtime/result.h"
#include "internal/wirenumbers/sstp_ppp.h"
#include "ternwick/internal/sstp/buffered_reader.h"

namespace velora::ternwick::sstp {

using wirenumbers::kHeaderSize;
using wirenumbers::kVersion;
// The largest packet the exit reads: the length field of an SSTP header has 12 bits.
inline constexpr size_t kMaxPacketSize = 4095;

using wirenumbers::MessageType;
using enum wirenumbers::MessageType;
using wirenumbers::AttributeID;
using enum wirenumbers::AttributeID;

using wirenumbers::kHashSHA256;
using wirenumbers::kNonceSize;
using wirenumbers::kProtocolPPP;

struct Attribute {
  uint8_t ID = 0;
  std::span<const uint8_t> Value;  // a view: into the frame's buffer, or the caller's bytes
};

// One packet as read. The views point into `buffer`, which the frame shares, so copies
// of a frame stay valid; a frame of ReadInPlace has no buffer (see there).
struct Frame {
  bool Control = false;
  uint16_t Type = 0;                    // control packets only
  std::vector<Attribute> Attributes;    // control packets only
  std::span<const uint8_t> Payload;     // data packets only: the PPP frame
  std::span<const uint8_t> Raw;         // all bytes of the packet
  std::shared_ptr<const std::vector<uint8_t>> buffer;
};

// Reads one packet. kErrEndOfStream before its first byte, kErrUnexpectedEnd inside it,
// kErrSstpFrameInvalid when it breaks a rule; other read errors unchanged.
Result<Frame> Read(BufferedReader& reader);
// The same packet without a copy: the views point into the reader's buffer and stay valid
// until the reader's next read. For a reader thread that is done with each packet before
// it reads the next (no allocation for a data packet).
Result<Frame> ReadInPlace(BufferedReader& reader);

// One control packet; kErrSstpFrameInvalid for a type outside 1 to 9 or a packet
// longer than 4095 bytes.
Result<std::vector<uint8_t>> Control(uint16_t type, std::span<const Attribute> attributes);

// One data packet carrying `ppp_frame`; kErrSstpFrameInvalid above 4095 bytes.
Result<std::vector<uint8_t>> Data(std::span<const uint8_t> ppp_frame);

// The 8 bytes in front of an IP packet of `ip_length` bytes sent as SSTP data: the data
// packet's header (total length ip_length + 8) and the uncompressed PPP header with
// `ppp_protocol`. For writers that frame packets in place.
inline constexpr size_t kIPDataHeaderSize = 8;
void PutIPDataHeader(uint8_t* out, size_t ip_length, uint16_t ppp_protocol);

// Call-Connect-Ack with one Crypto Binding Request (SHA-256 only, `nonce`): 48 bytes.
Result<std::vector<uint8_t>> CallConnectAck(std::span<const uint8_t, kNonceSize> nonce);

// A Call-Connect-Request the exit accepts: exactly one attribute, the Encapsulated
// Protocol ID with PPP.
bool IsAcceptableCallConnectRequest(const Frame& frame);

// Whether a control packet from the client has a shape the exit reads at all:
//   Call-Connect-Request  as IsAcceptableCallConnectRequest
//   Call-Connected        exactly 112 bytes with one Crypto Binding attribute
//   Call-Abort            yes
//   Call-Disconnect       at most one attribute (not inspected)
//   Echo-Request/Response without attributes
//   Call-Connect-Ack/Nak, Call-Disconnect-Ack: never (server-to-client messages)
// Which message fits which state of the session is the session handler's decision.
bool IsReadableFromClient(const Frame& frame);

}  // namespace velora::ternwick::sstp
