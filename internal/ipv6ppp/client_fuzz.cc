// Feeds arbitrary IPv6CP packets and router advertisements to the IPv6CP client.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/ipv6ppp/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora::ipv6ppp;
  if (size < 3) return 0;
  Client client([](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
    return velora::Error();
  });
  SendFunc send = [](uint8_t, uint8_t, std::span<const uint8_t>) { return velora::Error(); };
  client.Start(send);
  // Open the link so that advertisements reach every check.
  const uint8_t server[10] = {1, 10, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t own[10] = {1, 10, 1, 2, 3, 4, 5, 6, 7, 8};
  client.Handle(1, 9, server, send);
  client.Handle(2, 1, own, send);
  std::span<const uint8_t> in(data, size);
  if (data[0] & 1) {
    client.Handle(data[1], data[2], in.subspan(3), send);
  }
  client.Addresses(in.subspan(1));
  return 0;
}
