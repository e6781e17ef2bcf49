// Reads SSTP packets off a byte stream, resynchronising after garbage.
//
// One reader per connection (its protocol-error counter starts at 0 for every
// connection). Not thread-safe: used only by the connection's reader task, or by a fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/result.h"

namespace velora {

class SstpByteSource {
 public:
  virtual ~SstpByteSource() = default;
  // Fills `out` completely or fails.
  virtual Error ReadFull(std::span<uint8_t> out) = 0;
};

struct SstpPacket {
  uint16_t type = 0;  // 0 for a data packet
  bool control = false;
  size_t length = 0;  // the length field: the whole packet, header included
  // Data: the PPP frame. Control: everything after the 8-byte header (attributes unparsed).
  std::vector<uint8_t> payload;
};

// Whether `err` is a protocol violation of the peer (as opposed to a transport error).
bool IsSstpProtocolError(const Error& err);

// The complete data packets with a payload at the front of `bytes`, at most
// payloads.size() of them: their payloads, in place, in `payloads`; `consumed` gets the
// bytes they take. Stops at the first byte that does not start such a packet (a control
// packet, an incomplete or empty one, garbage): the packet reader decides about that.
size_t ScanDataPackets(std::span<const uint8_t> bytes, std::span<std::span<const uint8_t>> payloads, size_t* consumed);

class SstpPacketReader {
 public:
  // `log` must outlive the reader; `on_no_route` (may be empty) runs when a header read
  // fails because the host is unreachable (kErrHostUnreachable, whatever the text).
  explicit SstpPacketReader(const TunnelLog* log, std::function<void()> on_no_route = {})
      : log_(log), on_no_route_(std::move(on_no_route)) {}

  Result<SstpPacket> Next(SstpByteSource& source);
  int64_t protocol_errors() const { return protocol_errors_; }

 private:
  Error ProtocolError(std::string text) const;

  const TunnelLog* log_;
  std::function<void()> on_no_route_;
  int64_t protocol_errors_ = 0;
};

}  // namespace velora
