// Feeds arbitrary packets into a stack whose forwarder accepts every connection, and
// drains what it sends. The input is a sequence of packets, each prefixed by a 16-bit
// length; a leading byte selects whether the handler creates endpoints.
#include <cstdint>
#include <memory>

#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"

using namespace velora;
using namespace velora::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  StackOptions so;
  so.ipv6 = true;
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
    // The handshake cannot finish without the fuzzer's ACK; Close below aborts it.
    auto ep = req->CreateEndpoint();
    req->Complete(!ep.ok());
  });
  size_t i = 1;
  while (i + 2 <= size) {
    size_t n = (size_t(data[i]) << 8) | data[i + 1];
    i += 2;
    if (n > size - i) n = size - i;
    Packet p(data + i, data + i + n);
    i += n;
    link->InjectInbound((!p.empty() && (p[0] >> 4) == 6) ? kProtocolIPv6 : kProtocolIPv4, std::move(p));
  }
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  while (link->ReadOutbound(ctx)) {
  }
  stack->Close();
  stack->Wait();
  link->Close();
  return 0;
}
