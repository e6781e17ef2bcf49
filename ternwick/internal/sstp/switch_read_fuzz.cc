// Fuzzes the HTTP switch and the packet reader with one client byte stream; the in-place
// reader (the test peer's) and the reader of buffered runs (the exit's) must give what the
// copying one gives for the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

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
  testing::FakeStream stream(input, chunk), in_place_stream(input, chunk), run_stream(input, chunk);
  Result<SwitchResult> sw = SwitchWithIPv6(Context::Background(), stream, offer_ipv6);
  if (!sw.ok()) return 0;
  Result<SwitchResult> in_place_sw = SwitchWithIPv6(Context::Background(), in_place_stream, offer_ipv6);
  if (!in_place_sw.ok()) __builtin_trap();
  Result<SwitchResult> run_sw = SwitchWithIPv6(Context::Background(), run_stream, offer_ipv6);
  if (!run_sw.ok()) __builtin_trap();
  const size_t run_max = (data[0] >> 4) % 8 + 1;
  std::deque<Frame> run;
  std::vector<Frame> buffered;
  auto next_from_run = [&]() -> Result<Frame> {
    if (!run.empty()) {
      Frame f = std::move(run.front());
      run.pop_front();
      return f;
    }
    Result<Frame> f = Read(*run_sw->reader);
    if (f.ok()) {
      buffered.clear();
      if (ReadBuffered(*run_sw->reader, run_max, buffered) > run_max) __builtin_trap();
      run.insert(run.end(), buffered.begin(), buffered.end());
    }
    return f;
  };
  for (int i = 0; i < 64; ++i) {
    Result<Frame> frame = Read(*sw->reader);
    Result<Frame> in_place = ReadInPlace(*in_place_sw->reader);
    if (frame.ok() != in_place.ok()) __builtin_trap();
    Result<Frame> from_run = next_from_run();
    if (frame.ok() != from_run.ok()) __builtin_trap();
    if (!frame.ok()) {
      if (frame.error().message() != in_place.error().message()) __builtin_trap();
      if (frame.error().message() != from_run.error().message()) __builtin_trap();
      break;
    }
    if (!std::ranges::equal(frame->Raw, from_run->Raw) || !std::ranges::equal(frame->Payload, from_run->Payload) ||
        frame->Control != from_run->Control) {
      __builtin_trap();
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
