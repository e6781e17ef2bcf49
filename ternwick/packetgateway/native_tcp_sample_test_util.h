// Test support: a native TCP reader sample as a healthy established connection reports
// it (full TCP information, known ports).
#pragma once

#include <cstdint>

#include "ternwick/packetgateway/native_tcp_reader.h"

namespace velora::packetgateway::testing {

inline NativeTCPReaderSnapshot UsableTCPSample(uint16_t localPort, uint16_t remotePort, uint64_t connectionMs) {
  NativeTCPReaderSnapshot s;
  s.Supported = s.LocalPortKnown = s.RemotePortKnown = true;
  s.LocalPort = localPort;
  s.RemotePort = remotePort;
  s.TCPInfo.Queried = s.TCPInfo.Known = true;
  s.TCPInfo.ReturnedBytes = 88;
  s.TCPInfo.StateRaw = 4;  // established
  s.TCPInfo.ConnectionTimeMs = connectionMs;
  return s;
}

}  // namespace velora::packetgateway::testing
