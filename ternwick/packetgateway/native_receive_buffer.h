// Native receive buffers of a given size: with Config.NativeTCPReceiveBufferBytes set,
// each dialled TCP connection gets that receive buffer through the connection's own
// configurer, and twice the size (the kernel doubles what is asked for its bookkeeping)
// is reserved in the session budget until the connection is untracked.
#pragma once

#include <cstdint>

#include "internal/runtime/result.h"

namespace velora::packetgateway {

// The operating system does not offer the operation.
inline const Error kErrUnsupportedOperation = Error::New("operation not supported");

struct appliedBuffers {
  int64_t receive = 0, send = 0;
};

// Offered by the connections of the network-exit session.
class NativeTCPReceiveBufferConfigurer {
 public:
  virtual ~NativeTCPReceiveBufferConfigurer() = default;
  virtual Result<appliedBuffers> ConfigureNativeTCPReceiveBuffer(int64_t bytes) = 0;
};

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
