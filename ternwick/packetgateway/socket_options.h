// Socket operations of native connections: a datagram read with its source and
// truncation flag, the kernel buffer sizes, the don't-fragment option and the path MTU.
//
// Each function uses the connection's own operation when it offers one and the raw
// socket otherwise (the raw forms are per platform: socket_options_linux.cc,
// socket_options_win.cc). Without either it fails with kErrPacketRejected.
#pragma once

#include <cstdint>
#include <span>

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::packetgateway {

Result<DatagramRead> readDatagram(NativeConn& conn, std::span<uint8_t> buffer);
Result<Buffers> socketBuffers(NativeConn& conn);
// Asks for a receive buffer of `bytes`; a connection that offers no way to set it (not a
// socket) is left as it is.
Error setReceiveBuffer(NativeConn& conn, int bytes);
Error setDontFragment(NativeConn& conn, bool on);
Result<uint32_t> socketMTU(NativeConn& conn);
// Whether raw options must use the IPv6 level: a datagram socket whose remote address is
// a true IPv6 address (not IPv4-mapped).
bool ipv6Socket(const NativeConn& conn);

// ---- raw-socket forms ----
Result<Buffers> nativeBuffers(RawSocketAccess& raw);
Error nativeReceiveBuffer(RawSocketAccess& raw, int bytes);
Error nativeDF(RawSocketAccess& raw, bool on, bool ipv6);
Result<uint32_t> nativeMTU(RawSocketAccess& raw, bool ipv6);

// ---- per platform (socket_options_linux.cc, socket_options_win.cc) ----
struct rawOptionNames {
  int socketLevel, receiveBuffer, sendBuffer;
  int ipLevel, ipDontFragment, ipDontFragmentOn, ipDontFragmentOff, ipMTU;
  int ipv6Level, ipv6DontFragment, ipv6MTU;
};
extern const rawOptionNames kRawOptions;
// The message flags that mean a datagram was cut short.
extern const int kTruncatedMessageFlags;
Error rawGetInt(intptr_t handle, int level, int name, int& out);
Error rawSetInt(intptr_t handle, int level, int name, int value);

}  // namespace velora::packetgateway
