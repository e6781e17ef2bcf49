// The native TCP reader snapshot and the receive buffer configuration of the path's
// owned connections. A snapshot never fails: each problem is recorded as a socket error
// class and, where the system gave one, its error number.
#pragma once

#include <functional>
#include <optional>

#include "ternwick/packetgateway/native_tcp_reader.h"

namespace velora::ternwick::physical {

class ownedConn;

// The system's error number carried by an error of the raw socket operations.
struct OSErrorCode {
  int code = 0;
};
Error osError(const char* what, int code);
uint32_t osCodeOf(const Error& err);

// How a snapshot reads one socket; the per-platform set is nativeTCPReaderPlatform().
struct nativeTCPReaderOperations {
  std::function<Result<uint32_t>(intptr_t)> available;
  std::function<Result<int64_t>(intptr_t)> receive, send;
  std::function<packetgateway::NativeTCPInfoSnapshot(intptr_t)> tcpInfo;
  std::function<packetgateway::NativeSocketError(const Error&)> classify;
};
const nativeTCPReaderOperations& nativeTCPReaderPlatform();

// The all-zero record with `cls` as its socket error.
packetgateway::NativeTCPReaderSnapshot unavailableNativeTCPReader(packetgateway::NativeSocketError cls,
                                                                  const Error& cause = {});
packetgateway::NativeTCPReaderSnapshot collectNativeTCPReader(ownedConn* conn, const nativeTCPReaderOperations& ops);

// The classes that do not depend on the platform: no error, the malformed-result error,
// the closed-connection error; nullopt for the others.
std::optional<packetgateway::NativeSocketError> portableNativeSocketError(const Error& err);
// The platform's classes of closed, denied and unsupported failures; the rest are
// "other" (and the malformed-result error is "malformed").
packetgateway::NativeSocketError nativeTCPReaderError(const Error& err);

// The TCP_INFO_v0 record of Windows (88 bytes, little-endian) into the snapshot;
// `returned` is the byte count the system gave.
void decodeNativeTCPInfoV0(const uint8_t* buffer, size_t size, uint32_t returned,
                           packetgateway::NativeTCPInfoSnapshot& out);

inline constexpr int64_t kMinNativeReceiveBuffer = 65536;
inline constexpr int64_t kMaxNativeReceiveBuffer = 4194304;
// Sets the receive buffer and reads back the receive and send sizes as the system
// reports them, in one raw access.
Result<packetgateway::ReceiveBufferReadback> configureNativeTCPReceiveBuffer(ownedConn& conn, int64_t bytes);
// The platform's setting of the receive buffer (per platform: native_tcp_reader_linux.cc,
// native_tcp_reader_win.cc).
Error setNativeReceiveBuffer(intptr_t handle, int bytes);

}  // namespace velora::ternwick::physical
