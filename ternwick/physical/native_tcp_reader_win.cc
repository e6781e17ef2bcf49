/*
 * Supplies the Windows side of the snapshot and of the receive buffer setting, through Winsock
 * calls. The table from nativeTCPReaderPlatform gives the shared collector its readings and
 * nativeTCPReaderWindowsError as the classifier, which falls back to nativeTCPReaderError for what
 * its own list does not cover. Failed calls keep the number from WSAGetLastError, taken before
 * another Winsock call can replace it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "internal/netio/io_errors.h"
#include "ternwick/physical/native_tcp_reader.h"

namespace velora::ternwick::physical {
namespace {

using packetgateway::NativeSocketError;
using packetgateway::NativeTCPInfoSnapshot;

constexpr DWORD kSioTcpInfo = 0xD8000027;

Result<int64_t> readIntOption(intptr_t handle, int name) {
  int value = 0;
  int len = sizeof value;
  if (getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &len) != 0) {
    return osError("getsockopt", WSAGetLastError());
  }
  if (len != sizeof value) return packetgateway::kErrMalformedNativeResult;
  return int64_t{value};
}

Result<uint32_t> nativeTCPReaderAvailable(intptr_t handle) {
  u_long value = 0;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(handle), FIONREAD, nullptr, 0, &value, sizeof value, &returned, nullptr, nullptr) !=
      0) {
    return osError("WSAIoctl FIONREAD", WSAGetLastError());
  }
  // u_long has 32 bits on Windows, so a complete answer is 4 bytes.
  if (returned != 4) return packetgateway::kErrMalformedNativeResult;
  return static_cast<uint32_t>(value);
}

// The switch needs a system number. An error that carries none gives 0 and so reaches the default,
// where the closed-connection and malformed-result errors are recognised.
NativeSocketError nativeTCPReaderWindowsError(const Error& err) {
  switch (osCodeOf(err)) {
    case WSAENOTSOCK:
    case ERROR_INVALID_HANDLE: return NativeSocketError::kClosed;
    case WSAEACCES: return NativeSocketError::kPermissionDenied;
    case WSAEOPNOTSUPP:
    case WSAENOPROTOOPT: return NativeSocketError::kUnsupported;
    default: return nativeTCPReaderError(err);
  }
}

NativeTCPInfoSnapshot nativeTCPInfoV0(intptr_t handle) {
  NativeTCPInfoSnapshot out;
  out.Queried = true;
  // Version 0 asks for TCP_INFO_v0, the 88-byte layout that decodeNativeTCPInfoV0 expects;
  // version, buffer size and decoder have to change together.
  DWORD version = 0;
  uint8_t buffer[88] = {};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(handle), kSioTcpInfo, &version, sizeof version, buffer, sizeof buffer, &returned,
               nullptr, nullptr) != 0) {
    const Error err = osError("WSAIoctl SIO_TCP_INFO", WSAGetLastError());
    out.Error = nativeTCPReaderWindowsError(err);
    out.OSCode = osCodeOf(err);
    return out;
  }
  decodeNativeTCPInfoV0(buffer, sizeof buffer, returned, out);
  return out;
}

}  // namespace

NativeSocketError nativeTCPReaderError(const Error& err) {
  if (auto known = portableNativeSocketError(err)) return *known;
  if (osCodeOf(err) == WSAEACCES) return NativeSocketError::kPermissionDenied;
  return NativeSocketError::kOther;
}

const nativeTCPReaderOperations& nativeTCPReaderPlatform() {
  static const nativeTCPReaderOperations ops{
      nativeTCPReaderAvailable, [](intptr_t h) { return readIntOption(h, SO_RCVBUF); },
      [](intptr_t h) { return readIntOption(h, SO_SNDBUF); }, nativeTCPInfoV0, nativeTCPReaderWindowsError};
  return ops;
}

// Success means only that Winsock took the option; the size in effect comes from the readback in
// configureNativeTCPReceiveBuffer.
Error setNativeReceiveBuffer(intptr_t handle, int bytes) {
  if (setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes) != 0) {
    return osError("setsockopt SO_RCVBUF", WSAGetLastError());
  }
  return {};
}

}  // namespace velora::ternwick::physical
