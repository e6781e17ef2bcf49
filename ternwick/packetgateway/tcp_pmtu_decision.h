// The path-MTU probe cycle's record of one flow, as the flow inspection reports it.
#pragma once

#include <cstdint>

namespace velora::packetgateway {

// The path-MTU probe cycle of one flow with a resource profile (tcp_pmtu_probe.cc).
struct TCPPMTUDecision {
  uint8_t Phase = 0;   // 0 idle, 1 action running, 2 probing, 3 capped
  uint8_t Reason = 0;  // 0 none ... 7 probe limit reached
  uint8_t OuterGuard = 0;
  bool OuterKnown = false;
  uint64_t Probes = 0, ProbeACKs = 0, Inconclusive = 0, TemporaryCaps = 0, Restores = 0;
  uint32_t ProbeFirst = 0, ProbeEnd = 0;
  uint32_t OriginalMTU = 0, CurrentMTU = 0;
};

}  // namespace velora::packetgateway
