/*
 * Checks a resolver's query byte by byte and returns the form that may be sent. The walk over the
 * name finds where the question ends, and everything after that point must be nothing or one bare
 * EDNS0 record, which is cut off. The framing function wraps the same check for streams, removing
 * the length prefix first and writing a new one afterwards.
 */
#include "ternwick/physical/classic_dns.h"

#include <cstddef>

namespace velora::ternwick::physical {
namespace {

// Reads a big-endian value without a bounds check, so callers must first know that at + 1 is
// inside the message.
uint16_t Get16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>((m[at] << 8) | m[at + 1]); }

constexpr size_t kQuestionStart = 12;
constexpr size_t kLongestNameReach = 254;  // a label position beyond this is past 255 bytes
constexpr size_t kPlainOptRecordBytes = 11;

}  // namespace

Result<std::vector<uint8_t>> classicDNSQuery(std::span<const uint8_t> m) {
  // 17 bytes is the least possible: a 12-byte header, the root label, and two bytes each for type
  // and class.
  if (m.size() < 17 || (m[2] & 0x80) != 0 || Get16(m, 4) != 1 || Get16(m, 6) != 0 || Get16(m, 8) != 0) {
    return kErrUnsupportedDNSQuery;
  }
  size_t pos = kQuestionStart;
  for (;;) {
    if (pos >= m.size() || pos - kQuestionStart > kLongestNameReach) return kErrInvalidDNSQuestion;
    const uint8_t length = m[pos];
    if (length == 0) break;
    // This also refuses compression pointers, whose first byte is 0xC0 or more.
    if (length > 63) return kErrInvalidDNSName;
    pos += size_t{length} + 1;
    if (pos > m.size()) return kErrInvalidDNSName;
  }
  const size_t root = pos;
  // For example.com the root byte is at 24, so the question ends at 29.
  const size_t end = root + 5;
  if (end > m.size() || Get16(m, root + 3) != 1) return kErrInvalidDNSQuestion;
  const uint16_t qtype = Get16(m, root + 1);
  if (qtype != 1 && qtype != 28) return kErrDNSRequiresAddressQuestion;

  const uint16_t arcount = Get16(m, 10);
  if (arcount == 0 && m.size() == end) return std::vector<uint8_t>(m.begin(), m.end());
  if (arcount == 1 && m.size() == end + kPlainOptRecordBytes && m[end] == 0 && Get16(m, end + 1) == 41 &&
      Get16(m, end + 3) >= 512 && m[end + 5] == 0 && m[end + 6] == 0 && m[end + 7] == 0 && m[end + 8] == 0 &&
      Get16(m, end + 9) == 0) {
    std::vector<uint8_t> out(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(end));
    // ARCOUNT must drop to 0, or the header would announce the record just removed.
    out[10] = 0;
    out[11] = 0;
    return out;
  }
  return kErrUnsupportedDNSExtension;
}

Result<std::vector<uint8_t>> classicDNSWireBytes(std::span<const uint8_t> written, bool stream) {
  std::span<const uint8_t> message = written;
  if (stream) {
    // One write must hold exactly one whole message.
    if (written.size() < 2 || Get16(written, 0) != written.size() - 2) return kErrInvalidDNSFraming;
    message = written.subspan(2);
  }
  auto filtered = classicDNSQuery(message);
  if (!filtered.ok()) return filtered.error();
  if (!stream) return filtered;
  std::vector<uint8_t> out;
  out.reserve(filtered->size() + 2);
  out.push_back(static_cast<uint8_t>(filtered->size() >> 8));
  out.push_back(static_cast<uint8_t>(filtered->size()));
  out.insert(out.end(), filtered->begin(), filtered->end());
  return out;
}

}  // namespace velora::ternwick::physical
