// The SSTP session handler: serves one remote client for the exit engine. It dials the
// relay named in the session command over the physical path, opens TLS to it, writes the
// session preamble, then plays SSTP server and PPP authenticator toward the remote
// client behind the relay; once the client is authenticated, the crypto binding is
// verified and IPCP is open it creates the session's packet gateway and moves IP packets
// both ways (into the gateway on the session loop, out through the session writer).
//
// Any number of RunSession calls may run on one handler; each owns its threads (frame
// reader, writer, gateway) and has joined them all when it returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ternwick/exit/diagnostics_publisher.h"
#include "ternwick/exit/local_transport.h"
#include "ternwick/exit/runtime.h"
#include "ternwick/packetgateway/gateway.h"
#include "ternwick/packetgateway/limits.h"
#include "ternwick/packetgateway/policy.h"

namespace velora::ternwick::exit {

// The session's intervals; tests shorten them.
struct SessionTiming {
  std::chrono::milliseconds setup{60000};   // HTTP switch to forwarding
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds silence{20000}; // before an echo, and before giving up on it
  std::chrono::milliseconds write{8000};    // per write of the session writer
};

struct SessionOptions {
  std::string RootCAs;  // PEM of the relays' trust anchors; empty: the system's
  std::shared_ptr<const packetgateway::Policy> TargetPolicy;
  // Ranges where a relay may be besides the public addresses client traffic may reach
  // (a lab's private links); a relay anywhere else is refused before it is dialled.
  std::vector<packetgateway::Prefix> RelayPrefixes;
  packetgateway::Factory Factory;  // empty: packetgateway::New
  packetgateway::Limits DataLimits;
  uint32_t TargetMTU = 0;
  bool LocalDiagnostics = false;
  // With LocalDiagnostics: handed each session's transport counters once it begins.
  std::function<void(std::shared_ptr<LocalTransportInspector>)> LocalTransportInspectorSink;
  // With LocalDiagnostics: takes a sample once a second and the final one.
  exit::LocalDiagnosticsSink LocalDiagnosticsSink;
  packetgateway::TCPSendProfile TCPSendProfile = 0;
  packetgateway::ResourceProfile ResourceProfile = 0;
  std::shared_ptr<packetgateway::Budget> HostBudget;  // empty: one process-wide 512 MiB budget
  packetgateway::CongestionProfile CongestionProfile = 0;
  int64_t TCPFeedBandwidthBitsPerSecond = 0;
  bool TCPSendPressureProbe = false;
  int64_t NativeTCPReceiveBufferBytes = 0;
  SessionTiming Timing;
};

// The normalised limits, or the reason the resource options are invalid.
Result<packetgateway::Limits> ResourceLimits(const SessionOptions& options);

std::shared_ptr<SessionHandler> NewSSTPSessionHandler(SessionOptions options);

}  // namespace velora::ternwick::exit
