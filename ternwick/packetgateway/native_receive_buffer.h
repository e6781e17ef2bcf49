// Native receive buffers of a given size: with Config.NativeTCPReceiveBufferBytes set,
// each dialled TCP connection gets that receive buffer through the connection's own
// configurer, and twice the size (the kernel doubles what is asked for its bookkeeping)
// is reserved in the session budget until the connection is untracked.
#pragma once

#include <cstdint>

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/native_tcp_reader.h"

namespace velora::packetgateway {

// The sizes a connection's NativeTCPReceiveBufferConfigurer reports (the network exit's
// connections offer it; one interface, so the gateway finds theirs).
using appliedBuffers = ReceiveBufferReadback;

struct NativeReceiveBufferSnapshot {
  bool Enabled = false;
  int64_t RequestedBytes = 0;
  int64_t ReservedBytes = 0, PeakReservedBytes = 0, ReservedSockets = 0;
  uint64_t Attempts = 0, ConfiguredSockets = 0;
  uint64_t BudgetDenials = 0, Unsupported = 0, ConfigurationFailures = 0, ReadbackFailures = 0,
           ClosedRejections = 0;
  int64_t ReceiveMinBytes = 0, ReceiveMaxBytes = 0, SendMinBytes = 0, SendMaxBytes = 0;
};

}  // namespace velora::packetgateway
