// Fuzzes the HTTP switch and the packet reader with one client byte stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ternwick/internal/sstp/fake_stream.h"
#include "ternwick/internal/sstp/http_switch.h"
#include "ternwick/internal/sstp/packet.h"

using namespace velora;
using namespace velora::ternwick::sstp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so splits across reads are exercised too.
  size_t chunk = data[0] % 17;
  bool offer_ipv6 = data[0] & 0x80;
  testing::FakeStream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  Result<SwitchResult> sw = SwitchWithIPv6(Context::Background(), stream, offer_ipv6);
  if (!sw.ok()) return 0;
  for (int i = 0; i < 64; ++i) {
    Result<Frame> frame = Read(*sw->reader);
    if (!frame.ok()) break;
    if (frame->Raw.size() > kMaxPacketSize) __builtin_trap();
    std::vector<Attribute> attrs = frame->Attributes;
    if (frame->Control) (void)Control(frame->Type, attrs);
    (void)IsReadableFromClient(*frame);
  }
  return 0;
}
