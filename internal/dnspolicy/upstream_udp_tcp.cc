// UDP and TCP exchanges.
#include "internal/dnspolicy/upstream_dial.h"
#include "internal/dnspolicy/upstream_transport.h"
#include "internal/dnspolicy/validate_response.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

constexpr auto kPlainTimeout = std::chrono::seconds(3);
const Error kErrUdpTooLarge = Error::New("response larger than 4096 bytes");

class TcpChannel : public ByteChannel {
 public:
  TcpChannel(UpstreamSocket& sock, Ctx ctx, Clock::time_point deadline)
      : sock_(sock), ctx_(std::move(ctx)), deadline_(deadline) {}
  Error Write(std::span<const uint8_t> data) override { return sock_.Send(ctx_, data, deadline_); }
  Result<size_t> Read(std::span<uint8_t> out) override { return sock_.Receive(ctx_, out, deadline_); }

 private:
  UpstreamSocket& sock_;
  Ctx ctx_;
  Clock::time_point deadline_;
};

// A datagram answers the query when it passes the response check; a truncated one only
// needs the matching header and question, since its records may be cut.
bool AnswersQuery(DnsBytes query, DnsBytes datagram) {
  if (datagram.size() >= kDnsHeaderSize && (datagram[2] & kDnsTCBit) != 0) {
    return ValidateResponseHeader(query, datagram).ok();
  }
  return ValidateResponse(query, datagram).ok();
}

}  // namespace

Result<DnsResponse> queryUDP(const Ctx& parent, const UpstreamServerSettings& server, DnsBytes query) {
  Ctx ctx = parent->Deadline() ? parent : Context::WithTimeout(parent, kPlainTimeout);
  const Clock::time_point deadline = exchangeDeadline(ctx, kPlainTimeout);
  auto sock = dialUpstream(ctx, server, SocketKind::kUdp, deadline);
  if (!sock.ok()) return Errorf("udp dial %s: %w", server.Addr, sock.error());
  if (Error err = (*sock)->Send(ctx, query, deadline)) return Errorf("udp write: %w", err);
  // Datagrams that do not answer this query (forged, late, oversized) are dropped and the
  // read goes on until the deadline, so none of them can win or end the exchange.
  std::vector<uint8_t> buf(kMaxUpstreamResponse + 1);
  Error dropped;
  for (;;) {
    auto n = (*sock)->Receive(ctx, buf, deadline);
    // A port-unreachable report is as easy to forge as a datagram: it does not end the
    // exchange before its deadline either.
    if (!n.ok() && n.error().Is(kErrPortUnreachable)) {
      dropped = n.error();
      continue;
    }
    if (!n.ok()) return Errorf("udp read: %w", dropped ? dropped : n.error());
    if (*n > kMaxUpstreamResponse) {
      dropped = kErrUdpTooLarge;
      continue;
    }
    const DnsBytes datagram(buf.data(), *n);
    if (!AnswersQuery(query, datagram)) {
      if (!dropped) dropped = Errorf("upstream response does not match the query: %w", kErrInvalidDnsResponse);
      continue;
    }
    return DnsResponse(datagram.begin(), datagram.end());
  }
}

Result<DnsResponse> queryTCP(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query) {
  const Clock::time_point deadline = exchangeDeadline(ctx, kPlainTimeout);
  auto sock = dialUpstream(ctx, server, SocketKind::kTcp, deadline);
  if (!sock.ok()) return Errorf("tcp dial %s: %w", server.Addr, sock.error());
  TcpChannel channel(**sock, ctx, deadline);
  return exchangeFramed(channel, query, "tcp");
}

}  // namespace velora::dnspolicy
