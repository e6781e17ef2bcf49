// Test support: a TUN device inside a test's own network namespace.
//
// The device is created from a thread that has entered the namespace (IFF_TUN |
// IFF_NO_PI: raw IP packets), brought up with an address and MTU, and a default route
// points at it, so that the kernel sends every packet for a foreign address into it.
// The file descriptor is owned and closed by this object; reads and writes may come from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "testsupport/netns.h"

namespace velora::netstack::testing {

class TunDevice {
 public:
  // Creates "tun0" in `ns` with IPv4 `addr4`/24 and IPv6 `addr6`/64, the given MTU, and
  // default routes (IPv4 and IPv6) through it.
  static Result<std::unique_ptr<TunDevice>> Create(const testsupport::NetNs& ns, const std::string& addr4,
                                                   const std::string& addr6, int mtu);
  ~TunDevice();

  // Reads one packet; empty when the context ends or the device fails.
  std::vector<uint8_t> Read(const Ctx& ctx);
  bool Write(const std::vector<uint8_t>& packet);
  int fd() const { return fd_; }

 private:
  explicit TunDevice(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velora::netstack::testing
