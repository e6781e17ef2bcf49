// The packet device of a tunnel adapter: the driver-level handle through which IP
// packets enter and leave the adapter (Wintun on Windows, /dev/net/tun on Linux).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// Thread rules: Read and Write may run concurrently with each other and with Close;
// Close makes a pending Read return with an error.
class TunPacketDevice {
 public:
  virtual ~TunPacketDevice() = default;
  virtual Error Close() = 0;
  virtual Result<std::string> Name() = 0;
  // Reads packets into `buffers` at `offset`, one per buffer; `sizes` receives each
  // packet's size. Waits for the first packet only: the others are those already
  // waiting. Returns the number of packets read (0 is allowed).
  virtual Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) = 0;
  // As Read, but never waits: 0 when no packet is waiting. A device that cannot tell
  // without waiting returns 0 (its reader then reads with Read when it has time).
  virtual Result<int> TryRead(std::span<const std::span<uint8_t>>, std::span<int>, int) { return 0; }
  // Writes one packet per buffer from `offset`; returns the number written (fewer than
  // given when a later packet failed; an error when the first did).
  virtual Result<int> Write(std::span<const std::span<const uint8_t>> buffers, int offset) = 0;
  // The adapter's 64-bit locally unique identifier (the interface index on Linux);
  // 0 when unknown.
  virtual uint64_t Luid() = 0;
};

// Creates the packet device of an adapter with a name and an MTU.
using TunPacketDeviceCreator =
    std::function<Result<std::unique_ptr<TunPacketDevice>>(const std::string& name, int mtu)>;

// The creator of this platform (Wintun on Windows, /dev/net/tun on Linux).
TunPacketDeviceCreator PlatformPacketDeviceCreator();

}  // namespace velora
