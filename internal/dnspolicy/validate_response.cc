/*
 * Decides whether a DNS response belongs to a query and is well formed. Both entry points compare
 * the ID, the opcode and the single question; ValidateResponse then walks the records from the
 * offset after the question and demands that they end exactly at the message's last byte. The
 * record data itself is skipped, not interpreted.
 */
#include "internal/dnspolicy/validate_response.h"

#include "internal/dnspolicy/text_util.h"

namespace velora::dnspolicy {
namespace {

constexpr size_t kMaxMessage = 65535;
constexpr size_t kMinRecordSize = 11;  // root owner name plus the 10 fixed bytes

// The header and question checks; the offset just after the response's question.
Result<size_t> CheckHeaderAndQuestion(DnsBytes query, DnsBytes response) {
  if (response.size() < kDnsHeaderSize || response.size() > kMaxMessage || query.size() < kDnsHeaderSize ||
      ReadUint16(query, 0) != ReadUint16(response, 0) || (response[2] & kDnsQRBit) == 0 ||
      (response[2] & kDnsOpcodeBits) != (query[2] & kDnsOpcodeBits)) {
    return kErrInvalidDnsResponse;
  }
  auto asked = parseDnsQuestion(query);
  if (!asked.ok()) return kErrInvalidDnsQuery;
  auto answered = parseDnsQuestion(response);
  // Names are compared without regard to ASCII case, as DNS names are case-insensitive.
  if (!answered.ok() || ReadUint16(response, 4) != 1 ||
      AsciiLower(answered->question.Name) != AsciiLower(asked->question.Name) ||
      answered->question.QType != asked->question.QType || answered->question.QClass != asked->question.QClass) {
    return kErrInvalidDnsResponse;
  }
  return answered->next;
}

}  // namespace

Error ValidateResponseHeader(DnsBytes query, DnsBytes response) {
  auto checked = CheckHeaderAndQuestion(query, response);
  return checked.ok() ? Error() : checked.error();
}

Error ValidateResponse(DnsBytes query, DnsBytes response) {
  auto checked = CheckHeaderAndQuestion(query, response);
  if (!checked.ok()) return checked.error();
  const size_t records = static_cast<size_t>(ReadUint16(response, 6)) + ReadUint16(response, 8) +
                         ReadUint16(response, 10);
  size_t offset = *checked;
  // Refuses impossible counts before the walk: with 45 bytes and the question ending at 29, 16
  // remain, too few for 2 records of at least 11 each.
  if ((response.size() - offset) < records * kMinRecordSize) return kErrInvalidDnsResponse;
  DnsNameSkipper names(response);
  for (size_t i = 0; i < records; ++i) {
    auto owner = names.Skip(offset);
    if (!owner.ok()) return kErrInvalidDnsResponse;
    offset = *owner;
    if (response.size() - offset < kDnsRecordFixedSize) return kErrInvalidDnsResponse;
    // Type, class and TTL take the first 8 fixed bytes, so the data length follows at 8.
    const uint16_t rdlength = ReadUint16(response, offset + 8);
    offset += kDnsRecordFixedSize;
    // Checked before offset moves, so it never passes the end and the unsigned subtractions cannot
    // wrap.
    if (response.size() - offset < rdlength) return kErrInvalidDnsResponse;
    offset += rdlength;
  }
  if (offset != response.size()) return kErrInvalidDnsResponse;
  return Error();
}

}  // namespace velora::dnspolicy
