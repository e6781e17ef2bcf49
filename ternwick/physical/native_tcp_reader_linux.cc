/*
 * Supplies the Linux side of the snapshot and of the receive buffer setting, through getsockopt,
 * setsockopt and ioctl. nativeTCPReaderPlatform bundles the reading functions and the classifier
 * into one table, which the shared collector calls with an open socket's handle. Failed calls
 * become errors that carry errno, and nativeTCPReaderError turns that number into a class. The
 * kernel's tcp_info is translated into the same record that the Windows decoder fills, with states
 * renumbered.
 */
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "internal/netio/io_errors.h"
#include "ternwick/physical/native_tcp_reader.h"

namespace velora::ternwick::physical {
namespace {

using packetgateway::NativeSocketError;
using packetgateway::NativeTCPInfoSnapshot;

Result<int64_t> readIntOption(intptr_t handle, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(static_cast<int>(handle), SOL_SOCKET, name, &value, &len) != 0) return osError("getsockopt", errno);
  if (len != sizeof value) return packetgateway::kErrMalformedNativeResult;
  return int64_t{value};
}

Result<uint32_t> queuedBytes(intptr_t handle) {
  int value = 0;
  if (::ioctl(static_cast<int>(handle), SIOCINQ, &value) != 0) return osError("ioctl", errno);
  if (value < 0) return packetgateway::kErrMalformedNativeResult;
  return static_cast<uint32_t>(value);
}

// Linux TCP states as the record numbers them (closed 0, listen 1, syn-sent 2,
// syn-received 3, established 4, fin-wait-1 5, fin-wait-2 6, close-wait 7, closing 8,
// last-ack 9, time-wait 10).
uint32_t recordState(uint8_t linuxState) {
  switch (linuxState) {
    case 1: return 4;    // ESTABLISHED
    case 2: return 2;    // SYN_SENT
    case 3: return 3;    // SYN_RECV
    case 4: return 5;    // FIN_WAIT1
    case 5: return 6;    // FIN_WAIT2
    case 6: return 10;   // TIME_WAIT
    case 7: return 0;    // CLOSE
    case 8: return 7;    // CLOSE_WAIT
    case 9: return 9;    // LAST_ACK
    case 10: return 1;   // LISTEN
    case 11: return 8;   // CLOSING
    default: return 0;
  }
}

// The record's size of a fully answered query; Linux answers with its own length.
constexpr uint32_t kFullRecordBytes = 88;
// The span up to tcpi_snd_wnd, the field furthest into tcp_info that linuxTCPInfo reads. A kernel
// that answers with less has not filled them all, so its answer is treated as malformed rather
// than read as zeros.
constexpr size_t kMappedBytes = offsetof(tcp_info, tcpi_snd_wnd) + sizeof(uint32_t);

NativeTCPInfoSnapshot linuxTCPInfo(intptr_t handle) {
  NativeTCPInfoSnapshot out;
  out.Queried = true;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    const Error err = osError("getsockopt TCP_INFO", errno);
    out.Error = nativeTCPReaderError(err);
    out.OSCode = osCodeOf(err);
    return out;
  }
  if (len < kMappedBytes) {
    out.ReturnedBytes = len;
    out.Error = NativeSocketError::kMalformed;
    return out;
  }
  out.ReturnedBytes = kFullRecordBytes;
  out.Known = true;
  out.StateRaw = recordState(info.tcpi_state);
  out.MSS = info.tcpi_snd_mss;
  out.TimestampsEnabled = (info.tcpi_options & TCPI_OPT_TIMESTAMPS) ? 1 : 0;
  out.RTTUs = info.tcpi_rtt;
  out.MinRTTUs = info.tcpi_min_rtt;
  // tcpi_unacked and tcpi_snd_cwnd count segments, while the record holds bytes: a window of 10
  // segments at an MSS of 1460 becomes 14600.
  out.BytesInFlight = info.tcpi_unacked * info.tcpi_snd_mss;
  out.Cwnd = info.tcpi_snd_cwnd * info.tcpi_snd_mss;
  out.SndWnd = info.tcpi_snd_wnd;
  out.RcvWnd = info.tcpi_rcv_space;
  out.RcvBuf = info.tcpi_rcv_space;
  out.BytesOut = info.tcpi_bytes_sent;
  out.BytesIn = info.tcpi_bytes_received;
  out.BytesReordered = info.tcpi_reord_seen;
  out.BytesRetrans = static_cast<uint32_t>(info.tcpi_bytes_retrans);
  out.FastRetrans = info.tcpi_total_retrans;
  out.DupAcksIn = info.tcpi_dsack_dups;
  out.TimeoutEpisodes = info.tcpi_backoff;
  // The test uses Linux's own number for SYN_SENT. In later states tcpi_retransmits need not
  // concern the SYN, so 0 is recorded.
  out.SynRetrans = info.tcpi_state == 2 ? info.tcpi_retransmits : 0;
  return out;
}

}  // namespace

NativeSocketError nativeTCPReaderError(const Error& err) {
  // Portable errors go first, because they may carry no system number and would then end up as
  // kOther in the switch.
  if (auto known = portableNativeSocketError(err)) return *known;
  switch (osCodeOf(err)) {
    case EBADF:
    case ENOTSOCK: return NativeSocketError::kClosed;
    case EACCES:
    case EPERM: return NativeSocketError::kPermissionDenied;
    case EOPNOTSUPP:
    case ENOPROTOOPT: return NativeSocketError::kUnsupported;
    default: return NativeSocketError::kOther;
  }
}

const nativeTCPReaderOperations& nativeTCPReaderPlatform() {
  static const nativeTCPReaderOperations ops{
      queuedBytes, [](intptr_t h) { return readIntOption(h, SO_RCVBUF); },
      [](intptr_t h) { return readIntOption(h, SO_SNDBUF); }, linuxTCPInfo, nativeTCPReaderError};
  return ops;
}

Error setNativeReceiveBuffer(intptr_t handle, int bytes) {
  const int fd = static_cast<int>(handle);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return osError("setsockopt SO_RCVBUF", errno);
  // Linux doubles the accepted size when it reports it. With a ceiling of 212992, a request for
  // 4194304 reads back as 425984, which is smaller and leads to the forced setting.
  auto granted = readIntOption(handle, SO_RCVBUF);
  if (granted.ok() && *granted < bytes) {
    // Capped by the system's ceiling (net.core.rmem_max): only the privileged form
    // takes the size, and the exit runs with the privilege.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  }
  // A refused forced setting is not an error here; configureNativeTCPReceiveBuffer reads the size
  // again and returns what is in effect.
  return {};
}

}  // namespace velora::ternwick::physical
