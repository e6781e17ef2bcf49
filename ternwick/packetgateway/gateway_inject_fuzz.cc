// Feeds arbitrary client packets to one long-lived gateway whose dial is always refused.
// The input is a sequence of packets, each prefixed by a 16-bit length. Every packet the
// gateway sends back must parse and be addressed to the client.
#include <cstdint>
#include <cstdlib>

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/gateway.h"
#include "ternwick/packetgateway/ip_packet.h"

using namespace velora;
using namespace velora::packetgateway;

namespace {

class AllowAll : public Policy {
 public:
  bool Allow(const std::string&, const Target&) const override { return true; }
};

const Address kClient = Address::Parse("100.64.0.10");
const Address kClient6 = Address::Parse("2a00:5::2");

std::shared_ptr<Gateway> gateway() {
  static std::shared_ptr<Gateway> g = [] {
    Config c;
    c.ClientIP = kClient;
    c.ClientIPv6 = kClient6;
    c.GatewayIPv6 = Address::Parse("2a00:5::1");
    c.MTU = 1500;
    c.Limits.DialTimeout = 200'000'000;
    c.Limits.FragmentTTL = 1'000'000'000;
    c.Policy = std::make_shared<AllowAll>();
    c.DialContext = [](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      return Error::New("dial refused");
    };
    c.Output = [](OutputBatch b) {
      for (const auto& p : b.Packets) {
        Result<parsedPacket> parsed = parseIP(p);
        if (!parsed.ok()) std::abort();
        if (!(parsed->dst == kClient || parsed->dst == kClient6)) std::abort();
      }
      return true;
    };
    Result<std::shared_ptr<Gateway>> r = New(Context::Background(), c, [](std::vector<uint8_t>) { return Error(); });
    if (!r.ok()) std::abort();
    return *r;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<Gateway> g = gateway();
  size_t i = 0;
  while (i + 2 <= size) {
    size_t n = size_t(data[i]) << 8 | data[i + 1];
    i += 2;
    if (n > size - i) n = size - i;
    Error e = g->Inject(std::span<const uint8_t>(data + i, n));
    if (e && !e.Is(kErrPacketRejected)) std::abort();
    i += n;
  }
  return 0;
}
