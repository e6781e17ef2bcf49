// Test support: a kernel TCP client (inside a test namespace) that streams a seeded
// pseudo-random byte sequence to a target, reads the echo back, and reports both
// SHA-256 digests.
#pragma once

#include <cstdint>
#include <string>

#include "internal/runtime/result.h"
#include "testsupport/netns.h"

namespace velora::netstack::testing {

struct EchoResult {
  std::string sent_sha256, received_sha256;
  uint64_t sent = 0, received = 0;
};

// Connects from `bind_port` (0: any) to target:port and echoes `bytes` bytes.
Result<EchoResult> RunEchoClient(const testsupport::NetNs& ns, const std::string& target, uint16_t port,
                                 uint64_t bytes, uint16_t bind_port = 0, uint32_t seed = 1);

}  // namespace velora::netstack::testing
