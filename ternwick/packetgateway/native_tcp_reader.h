// The native TCP records that a socket's owner fills for the packet gateway (the
// gateway's diagnostics and send-pressure probe read them), and the two optional
// capabilities of a native TCP connection that hand them out.
#pragma once

#include <cstdint>

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::packetgateway {

// The class of a native socket failure.
enum class NativeSocketError : uint8_t {
  kNone = 0,
  kUnsupported = 1,
  kUnavailable = 2,
  kClosed = 3,
  kPermissionDenied = 4,
  kOther = 5,
  kMalformed = 6,
};

// The system's TCP information for one socket.
struct NativeTCPInfoSnapshot {
  bool Queried = false, Known = false;
  uint32_t RequestedVersion = 0, ReturnedBytes = 0;
  NativeSocketError Error = NativeSocketError::kNone;
  uint32_t OSCode = 0;
  uint32_t StateRaw = 0, MSS = 0;
  uint64_t ConnectionTimeMs = 0;
  uint8_t TimestampsEnabled = 0;
  uint32_t RTTUs = 0, MinRTTUs = 0, BytesInFlight = 0, Cwnd = 0, SndWnd = 0, RcvWnd = 0, RcvBuf = 0;
  uint64_t BytesOut = 0, BytesIn = 0;
  uint32_t BytesReordered = 0, BytesRetrans = 0, FastRetrans = 0, DupAcksIn = 0, TimeoutEpisodes = 0;
  uint8_t SynRetrans = 0;
};

struct NativeTCPReaderSnapshot {
  bool Supported = false, AvailableBytesKnown = false;
  uint32_t AvailableBytes = 0;
  bool ReceiveBufferKnown = false, SendBufferKnown = false;
  int64_t ReceiveBufferBytes = 0, SendBufferBytes = 0;
  bool LocalPortKnown = false, RemotePortKnown = false;
  uint16_t LocalPort = 0, RemotePort = 0;
  NativeSocketError SocketError = NativeSocketError::kNone, AvailableBytesError = NativeSocketError::kNone,
                    ReceiveBufferError = NativeSocketError::kNone, SendBufferError = NativeSocketError::kNone;
  NativeTCPInfoSnapshot TCPInfo;
};

// The platform's standard error for an unsupported operation, counted apart from other
// configuration failures.
inline const Error kErrUnsupportedOperation = Error::New("operation not supported");
// A system result of the wrong size or a negative size.
inline const Error kErrMalformedNativeResult = Error::New("malformed native socket diagnostic result");

class NativeTCPReaderInspector {
 public:
  virtual ~NativeTCPReaderInspector() = default;
  // Never fails: every problem lands in the record.
  virtual ::velora::packetgateway::NativeTCPReaderSnapshot NativeTCPReaderSnapshot() = 0;
};

struct ReceiveBufferReadback {
  int64_t receive = 0, send = 0;
};

class NativeTCPReceiveBufferConfigurer {
 public:
  virtual ~NativeTCPReceiveBufferConfigurer() = default;
  virtual Result<ReceiveBufferReadback> ConfigureNativeTCPReceiveBuffer(int64_t bytes) = 0;
};

}  // namespace velora::packetgateway
