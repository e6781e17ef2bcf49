/*
 * Converts between SSTP packets and Frame values, and decides which packets a client may send.
 * ReadInPlace checks the header, waits for the whole packet and has ParseControl split control
 * messages into attributes, all as views into the reader's buffer. Read does the same and then
 * moves the views onto a copy held by the frame. The builders return complete packets in new
 * vectors, while PutIPDataHeader writes a header into the caller's memory.
 */
#include "ternwick/internal/sstp/packet.h"

#include <algorithm>

#include "internal/runtime/big_endian.h"
#include "ternwick/internal/sstp/errors.h"

namespace velora::ternwick::sstp {
namespace {

// Keeps only the low 16 bits of v, so callers check the range first.
void PutBe16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Parses the control message of a packet whose header has been checked.
Error ParseControl(Frame& frame) {
  std::span<const uint8_t> raw = frame.Raw;
  if (raw.size() < 8) return kErrSstpFrameInvalid;
  frame.Type = ReadBE16(&raw[4]);
  if (frame.Type < kCallConnectRequest || frame.Type > kEchoResponse) return kErrSstpFrameInvalid;
  size_t count = ReadBE16(&raw[6]);
  // An attribute takes at least 4 bytes, so a 16-byte packet can hold two at most. This also
  // bounds the reserve below by the real packet size.
  if (count > (raw.size() - 8) / 4) return kErrSstpFrameInvalid;
  std::span<const uint8_t> rest = raw.subspan(8);
  frame.Attributes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (rest.size() < 4 || rest[0] != 0x00) return kErrSstpFrameInvalid;
    size_t length = ReadBE16(&rest[2]);
    // The length includes the attribute's own 4-byte header: 8 means a 4-byte value. Anything
    // below 4 would wrap the subtraction below, and 0 would never advance.
    if (length < 4 || length > rest.size()) return kErrSstpFrameInvalid;
    frame.Attributes.push_back(Attribute{rest[1], rest.subspan(4, length - 4)});
    rest = rest.subspan(length);
  }
  // The count and the lengths must account for the whole packet; trailing bytes are refused.
  if (!rest.empty()) return kErrSstpFrameInvalid;
  return Error();
}

}  // namespace

// The frame's views last only until the next call that reads from the reader. A stream ending
// between packets gives kErrEndOfStream, and one ending inside a packet gives kErrUnexpectedEnd.
Result<Frame> ReadInPlace(BufferedReader& reader) {
  Result<std::span<const uint8_t>> header = reader.Peek(kHeaderSize);
  if (!header.ok()) return header.error();
  // Copied out now because the second Peek may move the buffer and invalidate the header view.
  const size_t length = ReadBE16(&(*header)[2]);
  if ((*header)[0] != kVersion || (*header)[1] > wirenumbers::kControlFlag || length < kHeaderSize || length > kMaxPacketSize) {
    return kErrSstpFrameInvalid;
  }
  Result<std::span<const uint8_t>> raw = reader.Peek(length);
  if (!raw.ok()) return raw.error();
  // Consuming only advances start_, so raw stays readable. A control packet that then fails to
  // parse has already been taken from the stream.
  reader.Consume(length);
  Frame frame;
  frame.Control = (*raw)[1] == wirenumbers::kControlFlag;
  frame.Raw = *raw;
  if (!frame.Control) {
    frame.Payload = frame.Raw.subspan(kHeaderSize);
    return frame;
  }
  if (Error e = ParseControl(frame)) return e;
  return frame;
}

Result<Frame> Read(BufferedReader& reader) {
  Result<Frame> frame = ReadInPlace(reader);
  if (!frame.ok()) return frame;
  // The same views, moved onto a copy the frame owns.
  auto buffer = std::make_shared<const std::vector<uint8_t>>(frame->Raw.begin(), frame->Raw.end());
  const std::span<const uint8_t> owned(*buffer);
  const auto moved = [&](std::span<const uint8_t> view) {
    // A control frame's Payload was never set and has a null pointer, which must stay out of the
    // offset calculation.
    return view.data() ? owned.subspan(static_cast<size_t>(view.data() - frame->Raw.data()), view.size()) : view;
  };
  // The views must move before Raw does, because their offsets are measured from Raw's old start.
  frame->Payload = moved(frame->Payload);
  for (Attribute& a : frame->Attributes) a.Value = moved(a.Value);
  frame->Raw = owned;
  // Moving the pointer leaves the bytes where they are, so the views into owned stay valid.
  frame->buffer = std::move(buffer);
  return frame;
}

Result<std::vector<uint8_t>> Control(uint16_t type, std::span<const Attribute> attributes) {
  if (type < kCallConnectRequest || type > kEchoResponse) return kErrSstpFrameInvalid;
  size_t total = wirenumbers::kControlHeaderSize;
  for (const Attribute& a : attributes) total += 4 + a.Value.size();
  // Checked before anything is written, so the total, the count and each attribute length fit
  // their 16-bit fields.
  if (total > kMaxPacketSize || attributes.size() > 0xFFFF) return kErrSstpFrameInvalid;
  std::vector<uint8_t> out;
  out.reserve(total);
  out.push_back(kVersion);
  out.push_back(wirenumbers::kControlFlag);
  PutBe16(out, total);
  PutBe16(out, type);
  PutBe16(out, attributes.size());
  for (const Attribute& a : attributes) {
    out.push_back(0x00);
    out.push_back(a.ID);
    // Counts the 4-byte attribute header too, as ParseControl expects.
    PutBe16(out, a.Value.size() + 4);
    out.insert(out.end(), a.Value.begin(), a.Value.end());
  }
  return out;
}

Result<std::vector<uint8_t>> Data(std::span<const uint8_t> ppp_frame) {
  size_t total = kHeaderSize + ppp_frame.size();
  if (total > kMaxPacketSize) return kErrSstpFrameInvalid;
  std::vector<uint8_t> out;
  out.reserve(total);
  out.push_back(kVersion);
  out.push_back(wirenumbers::kDataFlag);
  PutBe16(out, total);
  out.insert(out.end(), ppp_frame.begin(), ppp_frame.end());
  return out;
}

Result<std::vector<uint8_t>> CallConnectAck(std::span<const uint8_t, kNonceSize> nonce) {
  std::array<uint8_t, 4 + kNonceSize> value{};
  value[3] = kHashSHA256;  // three reserved zero bytes, then the hash protocol bitmask
  std::copy(nonce.begin(), nonce.end(), value.begin() + 4);
  // Only a view of the local array; Control copies the bytes into the packet before this function
  // returns.
  const Attribute request{kCryptoBindingRequest, value};
  return Control(kCallConnectAck, std::span(&request, 1));
}

bool IsAcceptableCallConnectRequest(const Frame& frame) {
  return frame.Control && frame.Type == kCallConnectRequest && frame.Attributes.size() == 1 &&
         frame.Attributes[0].ID == kEncapsulatedProtocolID &&
         std::equal(frame.Attributes[0].Value.begin(), frame.Attributes[0].Value.end(), kProtocolPPP.begin(),
                    kProtocolPPP.end());
}

bool IsReadableFromClient(const Frame& frame) {
  if (!frame.Control) return false;
  switch (frame.Type) {
    case kCallConnectRequest:
      return IsAcceptableCallConnectRequest(frame);
    case kCallConnected:
      // With one attribute the sizes add up to 8 + 4 + 100 = 112 bytes.
      return frame.Raw.size() == wirenumbers::kCallConnectedSize && frame.Attributes.size() == 1 && frame.Attributes[0].ID == kCryptoBinding &&
             frame.Attributes[0].Value.size() == 100;
    case kCallAbort:
      return true;
    case kCallDisconnect:
      return frame.Attributes.size() <= 1;
    case kEchoRequest:
    case kEchoResponse:
      return frame.Attributes.empty();
    // Types in the valid range that a client does not send, such as kCallConnectAck, end up here.
    default:
      return false;
  }
}

// Checks nothing: p needs 8 writable bytes, and the total must fit 16 bits. A total of 1508 is
// written as 05 E4.
void PutIPDataHeader(uint8_t* p, size_t ip_length, uint16_t ppp_protocol) {
  const size_t total = ip_length + kIPDataHeaderSize;
  p[0] = kVersion;
  p[1] = wirenumbers::kDataFlag;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  // The PPP address and control bytes, followed by the protocol number in network byte order.
  p[4] = 0xFF;
  p[5] = 0x03;
  p[6] = static_cast<uint8_t>(ppp_protocol >> 8);
  p[7] = static_cast<uint8_t>(ppp_protocol);
}

}  // namespace velora::ternwick::sstp
