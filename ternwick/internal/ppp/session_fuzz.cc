// Fuzzes the authenticator's frame input: a sequence of length-prefixed PPP frames,
// each decoded and handed to one session, with clock ticks in between.
#include <cstddef>
#include <cstdint>

#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/session.h"

using namespace velora::ternwick::ppp;

// Runs one session on a byte string. Bit 0 of the first byte turns IPv6 on; after it come records
// of a two-byte big-endian length and that many frame bytes. IPv6 frames go to RefreshRouter and
// the other decoded ones to Handle, until Handle returns an error. A trap marks a refused config
// or an encoded answer above the size bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config config;
  config.EnableIPv6 = size > 0 && (data[0] & 1);
  config.Username = "alice";
  config.Verifier = "nt-hash:44ebba8d5312b8d611474411f56989ae";
  config.ClientIP = IPAddress::V4(10, 0, 0, 2);
  config.ServerIP = IPAddress::V4(10, 0, 0, 1);
  config.DNS = {IPAddress::V4(192, 0, 2, 53), *IPAddress::Parse("2001:db8::53")};
  config.MRU = 4087;
  Session::TimePoint now{};
  auto session = NewSession(config, [&now] { return now; });
  if (!session.ok()) __builtin_trap();
  Session& s = **session;
  s.Initial();
  size_t pos = size > 0 ? 1 : 0;
  while (pos + 2 <= size) {
    // The length wraps at 4096 and is then cut to the bytes left: 0x1005 gives 5, or 3 if only 3
    // remain.
    size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]) % 4096;
    pos += 2;
    len = std::min(len, size - pos);
    std::span<const uint8_t> frame(data + pos, len);
    pos += len;
    now += std::chrono::seconds(1);
    velora::Result<Frame> decoded = Decode(frame);
    if (!decoded.ok()) continue;
    if (decoded->Protocol == kProtoIPv6) {
      (void)s.RefreshRouter(now, std::span<const uint8_t>(decoded->Payload));
      continue;
    }
    Output out = s.Handle(decoded->Protocol, decoded->Payload);
    for (const Frame& f : out.frames) {
      if (Encode(f).size() > 4 + 4091 + 16) __builtin_trap();
    }
    if (out.error) break;
    (void)s.Retransmit(now);
    if (s.Authenticated()) {
      (void)s.TakeHLAK();
      (void)s.StartIPCP();
    }
  }
  return 0;
}
