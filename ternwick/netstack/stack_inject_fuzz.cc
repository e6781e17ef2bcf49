// Feeds arbitrary packets into a stack whose forwarder accepts every connection, and
// drains what it sends. The input is a sequence of packets, each prefixed by a 16-bit
// length; a leading byte selects whether the handler creates endpoints.
//
// Every connection's initial sequence number is kFuzzISS, so an input can complete the
// handshake (acknowledge kFuzzISS + 1) and go on to data, SACK, window and FIN handling;
// the handler echoes what it reads. After a SYN the fuzzer waits (briefly) for the
// answer, so that the endpoint exists before the next packet arrives.
#include <cstdint>
#include <memory>

#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"

using namespace velora;
using namespace velora::netstack;

namespace {

constexpr uint32_t kFuzzISS = 1000;
constexpr int kMaxPackets = 64;

// Whether `p` is an IPv4 or IPv6 TCP packet with SYN set (a loose look, no checks).
bool LooksLikeSyn(const Packet& p) {
  if (p.empty()) return false;
  size_t tcp = 0;
  if ((p[0] >> 4) == 4 && p.size() >= 20 && p[9] == kProtoTCP) {
    tcp = size_t(p[0] & 15) * 4;
  } else if ((p[0] >> 4) == 6 && p.size() >= 40 && p[6] == kProtoTCP) {
    tcp = 40;
  } else {
    return false;
  }
  return p.size() > tcp + 13 && (p[tcp + 13] & kSYN);
}

void Echo(std::shared_ptr<Forwarder::Request> req) {
  auto ep = req->CreateEndpoint();
  req->Complete(!ep.ok());
  if (!ep.ok()) return;
  auto& e = **ep;
  e.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  e.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  uint8_t buf[4096];
  for (;;) {
    auto n = e.Read(buf);
    if (!n.ok() || *n == 0) break;
    if (!e.Write({buf, *n}).ok()) break;
  }
  (void)e.CloseWrite();
  e.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StackOptions so;
  so.ipv6 = true;
  so.test_iss = kFuzzISS;
  so.tcp_checksums_verified = (data[0] & 2) != 0;  // as behind a gateway that checked them
  auto stack = Stack::New(so);
  auto link = std::make_shared<ChannelLink>(64, 1500);
  stack->CreateNIC(1, link);
  stack->SetPromiscuousMode(1, true);
  stack->SetSpoofing(1, true);
  stack->SetRouteTable({{Address::Parse("0.0.0.0"), 0, 1}, {Address::Parse("::"), 0, 1}});
  const bool accept = data[0] & 1;
  auto fw = Forwarder::New(stack, 65536, 4, [accept](std::shared_ptr<Forwarder::Request> req) {
    if (!accept) {
      req->Complete(true);
      return;
    }
    Echo(std::move(req));
  });
  auto drain = [&](std::chrono::milliseconds wait) {
    auto ctx = Context::WithTimeout(Context::Background(), wait);
    while (link->ReadOutbound(ctx)) {
    }
  };
  size_t i = 1;
  for (int count = 0; i + 2 <= size && count < kMaxPackets; ++count) {
    size_t n = (size_t(data[i]) << 8) | data[i + 1];
    i += 2;
    if (n > size - i) n = size - i;
    Packet p(data + i, data + i + n);
    i += n;
    const bool syn = LooksLikeSyn(p);
    link->InjectInbound((!p.empty() && (p[0] >> 4) == 6) ? kProtocolIPv6 : kProtocolIPv4, std::move(p));
    if (syn && accept) {
      // The SYN-ACK goes out once the endpoint is registered.
      auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
      (void)link->ReadOutbound(ctx);
    }
    drain(std::chrono::milliseconds(0));
  }
  drain(std::chrono::milliseconds(5));
  stack->Close();
  stack->Wait();
  link->Close();
  return 0;
}
