// Test support: a TUN device inside a test's own network namespace.
//
// The device is created from a thread that has entered the namespace (IFF_TUN |
// IFF_NO_PI: raw IP packets), brought up with an address and MTU, and a default route
// points at it, so that the kernel sends every packet for a foreign address into it.
// The file descriptor is owned and closed by this object; reads and writes may come from
// any thread.
//
// With `offload`, the kernel may hand over TCP segments of up to 64 KiB with their
// checksums left to the device (as to a NIC with segmentation offload): ReadPackets cuts
// them into MTU-sized packets with complete checksums, so a reader sees what a plain
// device would deliver, for one system call per large segment instead of per packet.
#pragma once

#include <sys/types.h>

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
                                                   const std::string& addr6, int mtu, bool offload = false);
  ~TunDevice();

  // Reads one packet; empty when the context ends or the device fails.
  std::vector<uint8_t> Read(const Ctx& ctx);
  // Reads what the kernel sent next and appends it to `out` as MTU-sized packets, filling
  // buffers taken from `spares` while it has any; false when the context ends or the
  // device fails.
  bool ReadPackets(const Ctx& ctx, std::vector<std::vector<uint8_t>>& out,
                   std::vector<std::vector<uint8_t>>* spares = nullptr);
  bool Write(const std::vector<uint8_t>& packet);
  int fd() const { return fd_; }

 private:
  TunDevice(int fd, bool offload) : fd_(fd), offload_(offload) {}
  // One read into `frame`; its length, 0 when the context ended, -1 on failure.
  ssize_t ReadFrame(const Ctx& ctx, std::vector<uint8_t>& frame);
  int fd_;
  bool offload_;
};

}  // namespace velora::netstack::testing
