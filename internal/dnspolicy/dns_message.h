// DNS message primitives: read and patch raw DNS messages (RFC 1035 wire format).
//
// These functions never build a message from scratch and never resolve anything. They
// read just enough of a query or response to know its header, its first question and
// the addresses and TTLs of its answer records. Every input is untrusted (local clients,
// upstream servers): each function is total and never reads outside the given bytes.
//
// Stateless; any thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

using DnsBytes = std::span<const uint8_t>;

// Bits of header byte 2 and byte 3.
inline constexpr uint8_t kDnsQRBit = 0x80;
inline constexpr uint8_t kDnsOpcodeBits = 0x78;
inline constexpr uint8_t kDnsTCBit = 0x02;
inline constexpr uint8_t kDnsRCodeBits = 0x0F;
inline constexpr size_t kDnsHeaderSize = 12;
// TYPE, CLASS, TTL and RDLENGTH after a record's name.
inline constexpr size_t kDnsRecordFixedSize = 10;

// Whether a message has a whole header with the truncation bit set.
inline bool IsTruncated(DnsBytes msg) { return msg.size() >= kDnsHeaderSize && (msg[2] & kDnsTCBit) != 0; }

struct DnsHeader {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  uint16_t QDCount = 0;
  uint16_t ANCount = 0;
  uint16_t NSCount = 0;
  uint16_t ARCount = 0;
};

struct DnsQuestion {
  std::string Name;  // as parseDnsName returns it: labels unchanged, final "."
  uint16_t QType = 0;
  uint16_t QClass = 0;
};

struct DnsNameRead {
  std::string name;
  size_t next = 0;  // offset just after the name (or after the first pointer followed)
};

struct DnsQuestionRead {
  DnsQuestion question;
  size_t next = 0;  // offset just after QTYPE and QCLASS
};

struct DnsAnswerAddresses {
  std::vector<std::vector<uint8_t>> ips;  // 4-byte IPv4 and 16-byte IPv6 addresses
  uint32_t minTTL = 0;
};

// Fails with "dns packet too short: %d" below 12 bytes.
Result<DnsHeader> parseDnsHeader(DnsBytes msg);

// Reads the (possibly compressed) name at `offset`. A pointer loop is refused ("name has
// circular reference"): a name that reads more offsets than the message has bytes must
// have read one twice. No overall length or label-count limit applies.
Result<DnsNameRead> parseDnsName(DnsBytes msg, size_t offset);

// Skips the names of one message in time linear in the message: every offset that
// starts a name already read successfully is remembered, and a later name that reaches
// it stops there instead of walking it again. Errors and the returned offset are those
// of parseDnsName. One skipper per message; not thread-safe.
class DnsNameSkipper {
 public:
  explicit DnsNameSkipper(DnsBytes msg) : msg_(msg), known_(msg.size(), false) {}
  // The offset just after the name at `offset` (parseDnsName's `next`).
  Result<size_t> Skip(size_t offset);

 private:
  // The end of the uncompressed part of a name known to be well formed.
  size_t inlineEnd(size_t pos) const;

  DnsBytes msg_;
  std::vector<bool> known_;
  std::vector<size_t> path_;
};

// The first question, read at offset 12.
Result<DnsQuestionRead> parseDnsQuestion(DnsBytes msg);

// The A and AAAA addresses of the answer section and the minimum TTL of the records
// read (300 when none). A damaged record ends the walk quietly.
Result<DnsAnswerAddresses> extractAnswerIPs(DnsBytes msg);

// The low 4 bits of byte 3, or -1 for a message shorter than 4 bytes.
int getRCode(DnsBytes msg);

// Writes `id` into bytes 0 and 1 when the message has them.
void setTransactionID(std::span<uint8_t> msg, uint16_t id);

// Big-endian 16-bit read at `offset`; the caller checks the bounds.
inline uint16_t ReadUint16(DnsBytes msg, size_t offset) {
  return static_cast<uint16_t>((msg[offset] << 8) | msg[offset + 1]);
}

}  // namespace velora::dnspolicy
