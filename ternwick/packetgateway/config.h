// The configuration of one packet gateway and the checks that `New` runs on it.
//
// The session handler fills a Config per session; checkConfig validates it in a fixed
// order, fills in the defaults and normalizes the limits. Every refusal is the single
// error kErrPacketRejected. Plain values: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "ternwick/packetgateway/budget.h"
#include "ternwick/packetgateway/flow.h"
#include "ternwick/packetgateway/limits.h"
#include "ternwick/packetgateway/native_conn.h"
#include "ternwick/packetgateway/native_tcp_reader.h"
#include "ternwick/packetgateway/policy.h"

namespace velora::packetgateway {

// Opens a native connection on the physical path. network is "tcp4", "tcp6", "udp4" or
// "udp6"; address is "a.b.c.d:port" or "[v6]:port".
using DialFunc =
    std::function<Result<std::shared_ptr<NativeConn>>(const Ctx& ctx, const std::string& network,
                                                      const std::string& address)>;
// Takes one packet for the client.
using EmitFunc = std::function<Error(std::vector<uint8_t> packet)>;

struct Config {
  Address ClientIP;
  Address GatewayIP;                 // unset (len 0): ClientIP - 1
  std::optional<Address> ClientIPv6;
  std::optional<Address> GatewayIPv6;
  std::vector<Address> DNS;
  std::vector<Address> LocalAddresses;
  std::vector<Prefix> LocalPrefixes;
  uint32_t MTU = 0;                  // 576 to 4,087
  uint32_t TargetMTU = 0;            // 0: 1,500
  DialFunc DialContext;
  std::shared_ptr<const packetgateway::Policy> Policy;  // unset: PublicPolicy of DNS and the local lists
  packetgateway::Limits Limits;
  std::shared_ptr<packetgateway::Budget> Budget;
  std::shared_ptr<packetgateway::Budget> HostBudget;
  int64_t TCPFeedBandwidthBitsPerSecond = 0;
  bool TCPSendPressureProbe = false;
  // The exit session's outer TCP connection, read by the send-pressure probe.
  std::shared_ptr<NativeTCPReaderInspector> TCPSendPressureTransport;
  int64_t NativeTCPReceiveBufferBytes = 0;
  packetgateway::ResourceProfile ResourceProfile = 0;
  packetgateway::CongestionProfile CongestionProfile = 0;
  bool LocalDiagnostics = false;
  packetgateway::TCPSendProfile TCPSendProfile = 0;
  std::function<bool(OutputBatch)> Output;
  std::function<bool(const Ctx&, OutputBatch)> TCPOutputWait;
  // When set, the stack's output goes here instead of Output: each drain of the stack's
  // queue as one call, its packets grouped by flow; every packet is admitted on its own
  // (as Output would admit a batch of one) and the call gives the number refused.
  std::function<size_t(std::span<OutputBatch>)> OutputEach;
};

// The ordered checks of New. On success the Config has its defaults filled in, its
// limits normalized, a policy and a session budget (made here when none was given).
Result<Config> checkConfig(const Ctx& ctx, Config config, const EmitFunc& emit);

}  // namespace velora::packetgateway
