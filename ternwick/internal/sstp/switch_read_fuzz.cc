// Fuzzes the HTTP switch and the packet reader with one client byte stream; the in-place
// reader (the test peer's) must give what the copying one gives for the same bytes.
#include <algorithm>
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
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  testing::FakeStream stream(input, chunk), in_place_stream(input, chunk);
  Result<SwitchResult> sw = SwitchWithIPv6(Context::Background(), stream, offer_ipv6);
  if (!sw.ok()) return 0;
  Result<SwitchResult> in_place_sw = SwitchWithIPv6(Context::Background(), in_place_stream, offer_ipv6);
  if (!in_place_sw.ok()) __builtin_trap();
  for (int i = 0; i < 64; ++i) {
    Result<Frame> frame = Read(*sw->reader);
    Result<Frame> in_place = ReadInPlace(*in_place_sw->reader);
    if (frame.ok() != in_place.ok()) __builtin_trap();
    if (!frame.ok()) {
      if (frame.error().message() != in_place.error().message()) __builtin_trap();
      break;
    }
    if (!std::ranges::equal(frame->Raw, in_place->Raw) || !std::ranges::equal(frame->Payload, in_place->Payload) ||
        frame->Type != in_place->Type || frame->Attributes.size() != in_place->Attributes.size()) {
      __builtin_trap();
    }
    for (size_t a = 0; a < frame->Attributes.size(); ++a) {
      if (!std::ranges::equal(frame->Attributes[a].Value, in_place->Attributes[a].Value)) __builtin_trap();
    }
    if (frame->Raw.size() > kMaxPacketSize) __builtin_trap();
    std::vector<Attribute> attrs = frame->Attributes;
    if (frame->Control) (void)Control(frame->Type, attrs);
    (void)IsReadableFromClient(*frame);
  }
  return 0;
}
