/*
 * Sends one DNS query over a byte stream and reads one reply, both preceded by a two-byte
 * big-endian length. The exchange writes prefix and query in a single call, then ReadFull loops
 * over short reads until first the length and then the body is complete. Errors come back prefixed
 * with the transport name the caller passed in.
 */
#include "internal/runtime/format.h"
#include "internal/dnspolicy/upstream_transport.h"

namespace velora::dnspolicy {
namespace {

const Error kErrEOF = Error::New("EOF");
const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

Error ReadFull(ByteChannel& channel, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = channel.Read(out.subspan(got));
    if (!n.ok()) return n.error();
    // A zero-byte read means the peer closed. Before the first byte that is a plain EOF; later,
    // the data was cut short.
    if (*n == 0) return got == 0 ? kErrEOF : kErrUnexpectedEOF;
    got += *n;
  }
  return {};
}

}  // namespace

Clock::time_point exchangeDeadline(const Ctx& ctx, Clock::duration fallback) {
  if (auto d = ctx->Deadline()) return *d;
  return Clock::now() + fallback;
}

Result<DnsResponse> exchangeFramed(ByteChannel& channel, DnsBytes query, std::string_view transport) {
  // 65535 is the most two bytes can express; a 300-byte query gets the prefix 0x01 0x2C.
  if (query.size() > 65535) return Errorf("%s write: query of %d bytes is too long", transport, query.size());
  std::vector<uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<uint8_t>(query.size() & 0xFF));
  framed.insert(framed.end(), query.begin(), query.end());
  if (Error err = channel.Write(framed)) return Errorf("%s write: %w", transport, err);
  uint8_t lengthBytes[2];
  if (Error err = ReadFull(channel, lengthBytes)) return Errorf("%s read length: %w", transport, err);
  const size_t length = (static_cast<size_t>(lengthBytes[0]) << 8) | lengthBytes[1];
  if (length < 1 || length > kMaxUpstreamResponse) {
    return Errorf("%s invalid response length: %d", transport, length);
  }
  DnsResponse response(length);
  if (Error err = ReadFull(channel, response)) return Errorf("%s read response: %w", transport, err);
  return response;
}

}  // namespace velora::dnspolicy
