/*
 * Looks up a host's A and then AAAA records by composing each query byte by byte, sending it over
 * UDP through the caller's dialer and parsing the reply. A truncated UDP reply sends the same
 * query again over TCP, and that outcome replaces the first. The socket helpers try the call first
 * and wait only on a retryable error, so that wait is where the context and the time limit take
 * effect while a query is under way. One record type may fail without spoiling the other; an error
 * comes back only when no address was found.
 */
#include "internal/netio/dns_stub.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>
#include <random>

#include "internal/netaddr/host_port.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Covers one Exchange from dial to reply. Two record types, each with a TCP retry, make at most
// four exchanges, so a lookup lasts about 20 s at worst when the caller's deadline is later.
constexpr auto kPerConnectionLimit = std::chrono::seconds(5);

// Reads a big-endian value: bytes 0x01 0x02 give 258. There is no bounds check, so the caller must
// know that pos + 1 lies inside the message.
uint16_t Get16(std::span<const uint8_t> m, size_t pos) { return static_cast<uint16_t>((m[pos] << 8) | m[pos + 1]); }

// Skips a (possibly compressed) name; false when it runs off the message.
bool SkipName(std::span<const uint8_t> m, size_t* pos) {
  // A name of the permitted 255 bytes has at most 127 labels and the closing zero, so 128 passes
  // are enough for it.
  for (int labels = 0; labels < 128; ++labels) {
    if (*pos >= m.size()) return false;
    const uint8_t len = m[*pos];
    if (len == 0) {
      *pos += 1;
      return true;
    }
    // A compression pointer takes two bytes and ends the name. Its target is not followed, since
    // only the position after the name matters here; pointers that form a loop therefore do no
    // harm.
    if ((len & 0xC0) == 0xC0) {
      if (*pos + 2 > m.size()) return false;
      *pos += 2;
      return true;
    }
    // The two remaining prefixes are rejected, which leaves lengths of 1 to 63. The step below may
    // carry pos past the end; the check at the top of the next pass catches that.
    if ((len & 0xC0) != 0) return false;
    *pos += 1 + len;
  }
  return false;
}

Error SendAll(const Ctx& ctx, int fd, std::span<const uint8_t> data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    const long n = SocketSend(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && LastSocketErrorRetry()) {
      if (Error err = WaitSocket(ctx, fd, kSocketWritable, deadline)) return err;
      continue;
    }
    return NetworkError(Sprintf("dns write: %s", LastSocketErrorText()));
  }
  return Error();
}

// Sets *got only on success, and then to at least 1.
Error RecvSome(const Ctx& ctx, int fd, std::span<uint8_t> out, Clock::time_point deadline, size_t* got) {
  for (;;) {
    const long n = SocketRecv(fd, out.data(), out.size());
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Error();
    }
    if (n == 0) return kErrEOF;
    if (!LastSocketErrorRetry()) return NetworkError(Sprintf("dns read: %s", LastSocketErrorText()));
    if (Error err = WaitSocket(ctx, fd, kSocketReadable, deadline)) return err;
  }
}

Result<DnsAnswer> Exchange(const Ctx& ctx, TunnelDialer& dialer, DialNetwork network, const std::string& server,
                           const std::vector<uint8_t>& query, uint16_t id, Clock::time_point deadline) {
  auto split = netaddr::SplitHostPort(server);
  if (!split || split->host.empty() || split->port.empty()) return Errorf("invalid name server address %q", server);
  const std::string& host = split->host;
  const std::string& port = split->port;
  // Dialing, sending and receiving share this one limit. With the deadline 2 s away it is 2 s;
  // with 60 s left it is 5 s.
  const Clock::time_point limit = std::min(deadline, Clock::now() + kPerConnectionLimit);
  Result<int> dialed = dialer.Dial(ctx, network, host, port, limit);
  if (!dialed.ok()) return dialed.error();
  SocketGuard fd(*dialed);
  if (network == DialNetwork::kUdp) {
    if (Error err = SendAll(ctx, fd.get(), query, limit)) return err;
    std::vector<uint8_t> buf(4096);
    // Skipped datagrams do not extend the limit, so a stream of strays cannot prolong the
    // exchange.
    for (;;) {
      size_t got = 0;
      if (Error err = RecvSome(ctx, fd.get(), buf, limit, &got)) return err;
      const std::span<const uint8_t> message(buf.data(), got);
      Result<DnsAnswer> answer = ParseDnsAnswer(message, id);
      // A stray datagram is skipped; the reply to this query counts, "no such name" too.
      const bool reply = got >= 12 && Get16(message, 0) == id && (message[2] & 0x80) != 0;
      if (answer.ok() || reply) return answer;
    }
  }
  // Over TCP each message follows its length in two bytes, high byte first: a 29-byte query is
  // preceded by 0x00 0x1D.
  std::vector<uint8_t> framed{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  if (Error err = SendAll(ctx, fd.get(), framed, limit)) return err;
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(4096);
  // The stream may split anywhere, even inside the prefix; testing for two bytes first keeps Get16
  // in bounds. A prefix of 40 means reading until 42 bytes are in.
  while (in.size() < 2 || in.size() < 2u + Get16(in, 0)) {
    size_t got = 0;
    if (Error err = RecvSome(ctx, fd.get(), buf, limit, &got)) return err;
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
  }
  return ParseDnsAnswer(std::span<const uint8_t>(in).subspan(2, Get16(in, 0)), id);
}

}  // namespace

Result<std::vector<uint8_t>> BuildDnsQuery(const std::string& host, uint16_t qtype, uint16_t id) {
  // The header: the id, flags with only "recursion desired" set, one question, and zero for the
  // other three counts.
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return Errorf("invalid host name %q", host);
  size_t start = 0;
  // The test includes equality so that an empty last label is seen: "a.." loses one dot, start
  // reaches 2, the size of "a.", and the zero length is refused. After a proper last label start
  // is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return Errorf("invalid host name %q", host);
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(qtype >> 8));
  q.push_back(static_cast<uint8_t>(qtype));
  q.push_back(0);
  q.push_back(1);  // class IN
  return q;
}

Result<DnsAnswer> ParseDnsAnswer(std::span<const uint8_t> m, uint16_t id) {
  if (m.size() < 12) return Error::New("dns: short message");
  if (Get16(m, 0) != id) return Error::New("dns: id mismatch");
  const uint16_t flags = Get16(m, 2);
  if ((flags & 0x8000) == 0) return Error::New("dns: not a response");
  DnsAnswer answer;
  answer.truncated = (flags & 0x0200) != 0;
  const int rcode = flags & 0x000F;
  if (rcode == 3) return Error::WithCauses("dns: no such host", {kErrNameNotResolved});
  if (rcode != 0) return Errorf("dns: server failure (rcode %d)", rcode);
  const uint16_t qdcount = Get16(m, 4);
  const uint16_t ancount = Get16(m, 6);
  size_t pos = 12;
  for (uint16_t i = 0; i < qdcount; ++i) {
    if (!SkipName(m, &pos) || pos + 4 > m.size()) return Error::New("dns: malformed question");
    pos += 4;
  }
  for (uint16_t i = 0; i < ancount; ++i) {
    // The 10 fixed bytes are type, class, a four-byte TTL and the data length.
    if (!SkipName(m, &pos) || pos + 10 > m.size()) return Error::New("dns: malformed answer");
    const uint16_t type = Get16(m, pos);
    const uint16_t klass = Get16(m, pos + 2);
    const uint16_t rdlength = Get16(m, pos + 8);
    pos += 10;
    if (pos + rdlength > m.size()) return Error::New("dns: malformed answer");
    char text[INET6_ADDRSTRLEN] = {};
    // Type and length must both fit before the address is read. Other records, such as a CNAME,
    // are stepped over by their length.
    if (klass == 1 && type == 1 && rdlength == 4) {
      inet_ntop(AF_INET, m.data() + pos, text, sizeof(text));
      answer.addresses.emplace_back(text);
    } else if (klass == 1 && type == 28 && rdlength == 16) {
      inet_ntop(AF_INET6, m.data() + pos, text, sizeof(text));
      answer.addresses.emplace_back(text);
    }
    pos += rdlength;
  }
  return answer;
}

Result<std::vector<std::string>> ResolveWithServer(const Ctx& ctx, TunnelDialer& dialer, const std::string& server,
                                                   const std::string& host, Clock::time_point deadline) {
  // One generator per thread, so concurrent lookups share no state.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::vector<std::string> all;
  Error last;
  for (uint16_t qtype : {uint16_t{1}, uint16_t{28}}) {
    const uint16_t id = static_cast<uint16_t>(rng());
    Result<std::vector<uint8_t>> query = BuildDnsQuery(host, qtype, id);
    if (!query.ok()) return query.error();
    Result<DnsAnswer> answer = Exchange(ctx, dialer, DialNetwork::kUdp, server, *query, id, deadline);
    if (answer.ok() && answer->truncated) {
      answer = Exchange(ctx, dialer, DialNetwork::kTcp, server, *query, id, deadline);
    }
    if (!answer.ok()) {
      last = answer.error();
      continue;
    }
    all.insert(all.end(), answer->addresses.begin(), answer->addresses.end());
  }
  // A failure of either type outranks an empty answer: no A records and a timeout for AAAA report
  // the timeout. "No such host" is left for two good answers without addresses.
  if (all.empty()) {
    return last ? Errorf("lookup %s on %s: %w", host, server, last)
                : Error::WithCauses(Sprintf("lookup %s on %s: no such host", host, server), {kErrNameNotResolved});
  }
  return all;
}

}  // namespace velora
