/*
 * Encodes the SSTP control packets a client sends and finds the crypto binding request among the
 * attributes of a received one. The builders share one header function, which writes the type, the
 * attribute count and a length that covers the whole packet. All 16-bit fields are written and
 * read high byte first.
 */
#include "desktop/tunnel/sstp_wire.h"

namespace velora {

// `payload_size` excludes the 8 header bytes, which are added here. An Echo-Request without
// payload becomes 10 01 00 08 00 08 00 00.
std::array<uint8_t, 8> SstpControlHeader(uint16_t type, size_t payload_size, uint16_t attribute_count) {
  const size_t length = payload_size + wirenumbers::kControlHeaderSize;
  return {wirenumbers::kVersion,
          wirenumbers::kControlFlag,
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type),
          static_cast<uint8_t>(attribute_count >> 8),
          static_cast<uint8_t>(attribute_count)};
}

std::vector<uint8_t> SstpControlPacket(uint16_t type, std::span<const SstpAttribute> attributes) {
  size_t payload = 0;
  // The header comes first and needs the total length, so the sizes are added up before anything
  // is written. Each attribute takes 4 bytes plus its value: one with a 2-byte value adds 6 and
  // makes a packet of 14.
  for (const SstpAttribute& a : attributes) payload += 4 + a.value.size();
  auto header = SstpControlHeader(type, payload, static_cast<uint16_t>(attributes.size()));
  std::vector<uint8_t> out(header.begin(), header.end());
  for (const SstpAttribute& a : attributes) {
    // An attribute's length field counts its own 4 header bytes as well.
    const size_t length = a.value.size() + 4;
    out.push_back(0x00);
    out.push_back(a.id);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  return out;
}

std::vector<uint8_t> SstpCallConnectRequest() {
  const SstpAttribute protocol{wirenumbers::kEncapsulatedProtocolID,
                               {wirenumbers::kProtocolPPP.begin(), wirenumbers::kProtocolPPP.end()}};
  return SstpControlPacket(wirenumbers::kCallConnectRequest, std::span<const SstpAttribute>(&protocol, 1));
}

std::array<uint8_t, 8> SstpEchoRequest() { return SstpControlHeader(wirenumbers::kEchoRequest, 0); }

std::optional<SstpCryptoBindingRequest> FindCryptoBindingRequest(std::span<const uint8_t> attributes) {
  size_t pos = 0;
  // `pos` never passes the end, so the subtraction cannot wrap; fewer than 4 bytes left cannot
  // hold an attribute header.
  while (attributes.size() - pos >= 4) {
    const uint8_t id = attributes[pos + 1];
    const size_t length = (size_t{attributes[pos + 2]} << 8) | attributes[pos + 3];
    // A length below 4 would make length - 4 wrap, and 0 would keep the loop in place forever.
    if (length < 4 || length > attributes.size() - pos) return std::nullopt;
    std::span<const uint8_t> value = attributes.subspan(pos + 4, length - 4);
    // Value: three reserved bytes, the hash protocol bitmask, the 32-byte nonce.
    if (id == wirenumbers::kCryptoBindingRequest && value.size() == 4 + wirenumbers::kNonceSize) {
      // The size test above demands exactly 36 bytes, so value[3] and the nonce copy stay in
      // range. An attribute of another size is skipped like one with another id.
      SstpCryptoBindingRequest request;
      request.hash_protocol_bitmask = value[3];
      std::copy(value.begin() + 4, value.end(), request.nonce.begin());
      return request;
    }
    pos += length;
  }
  return std::nullopt;
}

}  // namespace velora
