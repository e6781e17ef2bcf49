// Test support: a harness that moves packets between a TUN device (the kernel's TCP is
// the client) and a stack instance, optionally losing, reordering or black-holing them.
//
// Owns its namespace, TUN device, stack, link and two pump threads; the destructor stops
// and joins them. Impairments use a fixed-seed generator so runs repeat.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"
#include "ternwick/netstack/tun_device_test_util.h"

namespace velora::netstack::testing {

struct Impairments {
  double loss = 0;      // probability that a packet is dropped (each direction)
  double reorder = 0;   // probability that a packet is held back behind the next one
  uint32_t seed = 1;
  // Packets from the stack larger than this are dropped and answered with ICMP
  // fragmentation-needed / packet-too-big carrying this MTU (0: off).
  uint32_t black_hole_mtu = 0;
};

struct HarnessOptions {
  std::string prefix = "vns";
  std::string congestion = "reno";
  Impairments impair;
  int link_mtu = 1500;
  size_t link_capacity = 1024;
  int64_t buffer_max = 4 << 20;  // also the forwarder's receive window
  bool tun_offload = true;       // large segments from the kernel, cut by the TUN reader
  std::function<std::shared_ptr<Forwarder>(std::shared_ptr<Stack>, Forwarder::Handler)> make_forwarder;
};

class StackHarness {
 public:
  static constexpr const char* kClientAddr4 = "10.200.0.1";
  static constexpr const char* kClientAddr6 = "fd20::1";

  // `handler` serves every connection the forwarder accepts.
  static Result<std::unique_ptr<StackHarness>> Create(const HarnessOptions& options, Forwarder::Handler handler);
  ~StackHarness();

  const testsupport::NetNs& ns() const { return *ns_; }
  const std::shared_ptr<Stack>& stack() const { return stack_; }
  const std::shared_ptr<Forwarder>& forwarder() const { return forwarder_; }
  // Called for every packet the stack sends (before impairments), on the output pump.
  void SetOutboundObserver(std::function<void(const Packet&)> fn);
  uint64_t icmp_sent() const { return icmp_sent_.load(); }
  // Packets the stack's link queue dropped because it was full.
  uint64_t link_dropped() const { return link_->Dropped(); }

 private:
  StackHarness() = default;
  void InboundPump();
  void OutboundPump();
  // Writes one packet from the stack to the TUN device, with the impairments.
  void WriteOutbound(Packet packet, std::mt19937& rng, std::optional<Packet>& held);
  bool Lose(std::mt19937& rng) const;

  HarnessOptions options_;
  std::unique_ptr<testsupport::NetNs> ns_;
  std::unique_ptr<TunDevice> tun_;
  std::shared_ptr<ChannelLink> link_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<Forwarder> forwarder_;
  Ctx ctx_;
  std::thread in_, out_;
  std::mutex observer_mu_;
  std::function<void(const Packet&)> observer_;
  std::atomic<uint64_t> icmp_sent_{0};
};

// Serves each connection by echoing every byte until the client half-closes, then
// half-closes itself. Runs on the forwarder's handler thread.
void EchoHandler(std::shared_ptr<Forwarder::Request> req);
// The same, reporting each connection's statistics and information when it ends.
Forwarder::Handler EchoHandlerReporting(std::function<void(const TCPStats&, const TCPInfo&)> report);

// Transfer sizes scale down under sanitizers (VELORA_NETSTACK_TRANSFER_MB overrides).
size_t TransferBytes(size_t full);

}  // namespace velora::netstack::testing
