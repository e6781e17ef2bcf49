/*
 * Turns a byte stream into SSTP packets, one for each successful call of Next. A call reads the
 * four common header bytes, realigns them if the version byte is not in front, reads four more for
 * a control packet and then the payload that the length field asks for. A failure is either the
 * source's error or a protocol error marked with a cause, after which the caller may call again
 * and go on from the current stream position. The count of bad headers is kept between calls.
 * ScanDataPackets is a separate, stateless pass over bytes already in memory.
 */
#include "desktop/tunnel/sstp_packet_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_wire.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// Next returns these two without logging a failure, as they only say that the connection is not in
// use.
bool IsClosing(const Error& err) { return err.Is(kErrConnClosing) || err.Is(kErrConnNotEstablished); }


}  // namespace

bool IsSstpProtocolError(const Error& err) { return err.Is(kErrSstpProtocol); }

size_t ScanDataPackets(std::span<const uint8_t> bytes, std::span<std::span<const uint8_t>> payloads, size_t* consumed) {
  size_t count = 0;
  size_t at = 0;
  // `at` never passes the end, so the subtraction cannot wrap, and asking for a whole header first
  // keeps the index reads in range.
  while (count < payloads.size() && bytes.size() - at >= wirenumbers::kHeaderSize && bytes[at] == wirenumbers::kVersion &&
         bytes[at + 1] == wirenumbers::kDataFlag) {
    const size_t length = static_cast<size_t>((bytes[at + 2] << 8) | bytes[at + 3]);
    // On a break `at` still points at the header of the packet that was not taken. For 10 00 00 06
    // c0 21 the length is 6, the payload is the two bytes at offset 4 and `at` becomes 6.
    if (length <= wirenumbers::kHeaderSize || length > bytes.size() - at) break;
    // A view, not a copy: it is valid only as long as the storage behind `bytes`.
    payloads[count++] = bytes.subspan(at + wirenumbers::kHeaderSize, length - wirenumbers::kHeaderSize);
    at += length;
  }
  *consumed = at;
  return count;
}

// IsSstpProtocolError looks for this cause and not at the text, so protocol errors have to be
// built here to be recognised.
Error SstpPacketReader::ProtocolError(std::string text) const {
  return Error::WithCauses(std::move(text), {kErrSstpProtocol});
}

Result<SstpPacket> SstpPacketReader::Next(SstpByteSource& source) {
  std::array<uint8_t, 4> header{};
  if (Error err = source.ReadFull(header)) {
    if (!IsClosing(err)) {
      log_->Key(L::kError, "", "read_sstp_header_failed", err);
      // Only a failure of this first read can start route recovery; the later reads of a packet do
      // not.
      if (on_no_route_ && err.Is(kErrHostUnreachable)) on_no_route_();
    }
    return err;
  }
  // Captures `header` by reference, so after a resync it gives the length from the realigned
  // header.
  auto length_of = [&] { return static_cast<size_t>((header[2] << 8) | header[3]); };

  if (header[0] == wirenumbers::kVersion) {
    log_->Key(L::kDebug, "SSTP", "client.received_valid_sstp_packet", header[0], header[1], length_of());
    // A single right version byte clears the count, even if the packet then fails a later check.
    if (protocol_errors_ > 0) {
      log_->Key(L::kInfo, "SSTP", "client.protocol_restored_reset_counter", protocol_errors_);
      protocol_errors_ = 0;
    }
  } else {
    ++protocol_errors_;
    log_->Key(L::kWarn, "SSTP", "client.received_invalid_sstp_packet", header[0], header[1], length_of(), header[0],
              header[1], header[2], header[3], protocol_errors_);
    log_->Key(L::kInfo, "SSTP", "client.protocol_resync_attempt");
    bool synced = false;
    // Byte 0 has already failed, so the search starts at 1, and the first match is taken. AA BB 10
    // 01 matches at i = 2: two more bytes, say 00 08, are read and the header becomes 10 01 00 08.
    for (size_t i = 1; i < 4 && !synced; ++i) {
      if (header[i] != wirenumbers::kVersion) continue;
      log_->Key(L::kInfo, "SSTP", "client.found_possible_version_byte", i);
      std::array<uint8_t, 3> extra{};
      if (Error err = source.ReadFull(std::span<uint8_t>(extra.data(), i))) {
        if (IsClosing(err)) return err;
        log_->Key(L::kWarn, "SSTP", "client.read_extra_bytes_failed", err);
        break;
      }
      std::array<uint8_t, 4> shifted{};
      std::copy(header.begin() + i, header.end(), shifted.begin());
      std::copy(extra.begin(), extra.begin() + i, shifted.begin() + (4 - i));
      header = shifted;
      log_->Key(L::kInfo, "SSTP", "client.synced_header", header[0], header[1], header[2], header[3]);
      log_->Key(L::kInfo, "SSTP", "client.protocol_sync_success");
      protocol_errors_ = 0;
      synced = true;
    }
    if (!synced) {
      // Ten bad headers in a row each report the version byte; the eleventh reports the limit and
      // starts the count anew.
      if (protocol_errors_ <= 10) {
        log_->Key(L::kWarn, "SSTP", "client.protocol_error_invalid_version");
        return ProtocolError(log_->Format("sstp.invalid_version", header[0]));
      }
      log_->Key(L::kError, "", "client.too_many_protocol_errors", protocol_errors_);
      protocol_errors_ = 0;
      return ProtocolError(Sprintf("%s too many protocol errors", "PROTOCOL_ERROR:"));
    }
  }

  SstpPacket packet;
  packet.length = length_of();
  size_t header_size = 0;
  if (header[1] == wirenumbers::kControlFlag) {
    std::array<uint8_t, 4> control{};
    if (Error err = source.ReadFull(control)) {
      if (!IsClosing(err)) log_->Key(L::kError, "", "read_sstp_control_header_failed", err);
      return err;
    }
    packet.control = true;
    packet.type = static_cast<uint16_t>((control[0] << 8) | control[1]);
    header_size = wirenumbers::kControlHeaderSize;
  } else if (header[1] == wirenumbers::kDataFlag) {
    header_size = wirenumbers::kHeaderSize;
  } else {
    log_->Key(L::kWarn, "SSTP", "client.unsupported_sstp_reserved", header[1]);
    return ProtocolError(log_->Format("sstp.unsupported_reserved_field", header[1]));
  }

  // Keeps the subtractions below from wrapping: a control packet with length 6 is below its header
  // size of 8 and fails here.
  if (packet.length < header_size) {
    log_->Key(L::kWarn, "SSTP", "client.invalid_sstp_length_field", packet.length, header_size);
    return ProtocolError(Sprintf("%s invalid SSTP length field %d", "PROTOCOL_ERROR:", packet.length));
  }
  // A source may report EOF even for an empty read once its data is used up, so a packet without
  // payload must not ask for one. The 16-bit length field limits the buffer to 65531 bytes.
  if (packet.length > header_size) {
    packet.payload.resize(packet.length - header_size);
    if (Error err = source.ReadFull(packet.payload)) {
      if (!IsClosing(err)) log_->Key(L::kError, "", "read_sstp_data_failed", err);
      return err;
    }
  }

  if (packet.control) {
    log_->Key(L::kDebug, "SSTP", "client.received_sstp_control_packet", packet.type, packet.length);
  } else {
    log_->Key(L::kDebug, "DATA", "client.received_sstp_data_packet", packet.length);
  }
  log_->Key(L::kDebug, "SSTP", "client.received_sstp_message_summary", packet.type, packet.payload.size(),
            packet.length - header_size);
  return packet;
}

}  // namespace velora
