/*
 * Builds a snapshot of one TCP socket and sets its receive buffer, with the raw socket work done
 * inside ownedConn::Control, which refuses a closed connection. The snapshot path takes its
 * readings from a table of operations and classifies each one by itself, so it can hold good
 * values beside failed ones. The configuration path instead stops at its first error and returns
 * it. System error numbers travel inside Error as OSErrorCode payloads, put in by osError and
 * taken out by osCodeOf.
 */
#include "ternwick/physical/native_tcp_reader.h"

#include "internal/netio/io_errors.h"
#include "internal/runtime/format.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/owned_conn.h"

namespace velora::ternwick::physical {

using packetgateway::NativeSocketError;
using packetgateway::NativeTCPReaderSnapshot;

Error osError(const char* what, int code) {
  return Error::WithPayload(Sprintf("%s: system error %d", what, code), OSErrorCode{code});
}

// Gives 0 when the error carries no OSErrorCode, so 0 stands for "no system number" in a snapshot.
uint32_t osCodeOf(const Error& err) {
  const OSErrorCode* c = err.As<OSErrorCode>();
  return c ? static_cast<uint32_t>(c->code) : 0;
}

// nullopt hands the decision on to the platform's own table, while kNone is a real answer for an
// empty error.
std::optional<NativeSocketError> portableNativeSocketError(const Error& err) {
  if (!err) return NativeSocketError::kNone;
  if (err.Is(packetgateway::kErrMalformedNativeResult)) return NativeSocketError::kMalformed;
  if (err.Is(kErrClosedConn)) return NativeSocketError::kClosed;
  return std::nullopt;
}

NativeTCPReaderSnapshot unavailableNativeTCPReader(NativeSocketError cls, const Error& cause) {
  NativeTCPReaderSnapshot s;
  s.SocketError = cls;
  s.TCPInfo.Error = cls;
  s.TCPInfo.OSCode = osCodeOf(cause);
  return s;
}

NativeTCPReaderSnapshot collectNativeTCPReader(ownedConn* conn, const nativeTCPReaderOperations& ops) {
  if (!conn) return unavailableNativeTCPReader(NativeSocketError::kUnavailable);
  NativeTCPReaderSnapshot s;
  s.Supported = true;
  if (const uint16_t p = conn->LocalAddr().port; p != 0) s.LocalPort = p, s.LocalPortKnown = true;
  if (const uint16_t p = conn->RemoteAddr().port; p != 0) s.RemotePort = p, s.RemotePortKnown = true;
  // The callback returns an empty error even when a reading fails, so one failed query does not
  // stop the next, and `access` is set only when Control itself refuses. classify is called for
  // good readings too and must map an empty error to kNone.
  const Error access = conn->Control([&](intptr_t handle) -> Error {
    auto avail = ops.available(handle);
    s.AvailableBytesError = ops.classify(avail.ok() ? Error{} : avail.error());
    if (avail.ok()) s.AvailableBytes = *avail, s.AvailableBytesKnown = true;
    auto rcv = ops.receive(handle);
    // A negative size cannot be real, so it becomes an error before the classification and its
    // known flag stays false.
    if (rcv.ok() && *rcv < 0) rcv = packetgateway::kErrMalformedNativeResult;
    s.ReceiveBufferError = ops.classify(rcv.ok() ? Error{} : rcv.error());
    if (rcv.ok()) s.ReceiveBufferBytes = *rcv, s.ReceiveBufferKnown = true;
    auto snd = ops.send(handle);
    if (snd.ok() && *snd < 0) snd = packetgateway::kErrMalformedNativeResult;
    s.SendBufferError = ops.classify(snd.ok() ? Error{} : snd.error());
    if (snd.ok()) s.SendBufferBytes = *snd, s.SendBufferKnown = true;
    if (ops.tcpInfo) s.TCPInfo = ops.tcpInfo(handle);
    return {};
  });
  if (access) {
    // The socket is gone: only its class and error number remain.
    s.SocketError = ops.classify(access);
    s.AvailableBytes = 0, s.AvailableBytesKnown = false;
    s.ReceiveBufferBytes = s.SendBufferBytes = 0;
    s.ReceiveBufferKnown = s.SendBufferKnown = false;
    s.TCPInfo = {};
    s.TCPInfo.Error = s.SocketError;
    s.TCPInfo.OSCode = osCodeOf(access);
  }
  return s;
}

Result<packetgateway::ReceiveBufferReadback> configureNativeTCPReceiveBuffer(ownedConn& conn, int64_t bytes) {
  // The range check also makes the later cast to int lossless, as the largest accepted size is
  // 4194304.
  if (bytes < kMinNativeReceiveBuffer || bytes > kMaxNativeReceiveBuffer) return exitcodes::kInvalidOptions;
  const nativeTCPReaderOperations& ops = nativeTCPReaderPlatform();
  packetgateway::ReceiveBufferReadback out;
  const Error err = conn.Control([&](intptr_t handle) -> Error {
    if (Error e = setNativeReceiveBuffer(handle, static_cast<int>(bytes))) return e;
    auto rcv = ops.receive(handle);
    if (!rcv.ok()) return rcv.error();
    auto snd = ops.send(handle);
    if (!snd.ok()) return snd.error();
    if (*rcv < 0 || *snd < 0) return packetgateway::kErrMalformedNativeResult;
    out = {*rcv, *snd};
    return {};
  });
  if (err) return err;
  return out;
}

void decodeNativeTCPInfoV0(const uint8_t* b, size_t size, uint32_t returned, packetgateway::NativeTCPInfoSnapshot& out) {
  out.Queried = true;
  out.ReturnedBytes = returned;
  // Both sizes must be 88 before any byte is read, as the fields reach up to offset 84. With 87
  // returned bytes, ReturnedBytes keeps 87 while Known is false.
  if (size != 88 || returned != 88) {
    out.Known = false;
    out.Error = NativeSocketError::kMalformed;
    return;
  }
  // Joins the bytes low first, whatever the host's byte order or the buffer's alignment: B4 05 00
  // 00 gives 0x05B4, that is 1460.
  auto u32 = [b](size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
  };
  auto u64 = [&](size_t at) { return uint64_t{u32(at)} | uint64_t{u32(at + 4)} << 32; };
  out.Known = true;
  out.StateRaw = u32(0);
  out.MSS = u32(4);
  out.ConnectionTimeMs = u64(8);
  out.TimestampsEnabled = b[16];
  out.RTTUs = u32(20);
  out.MinRTTUs = u32(24);
  out.BytesInFlight = u32(28);
  out.Cwnd = u32(32);
  out.SndWnd = u32(36);
  out.RcvWnd = u32(40);
  out.RcvBuf = u32(44);
  out.BytesOut = u64(48);
  out.BytesIn = u64(56);
  out.BytesReordered = u32(64);
  out.BytesRetrans = u32(68);
  out.FastRetrans = u32(72);
  out.DupAcksIn = u32(76);
  out.TimeoutEpisodes = u32(80);
  out.SynRetrans = b[84];
}

}  // namespace velora::ternwick::physical
