/*
 * Carries reads, writes, closing and socket options for one non-blocking socket. Closing and
 * handing over share one once flag, so just one of them takes effect, and both set closed_, which
 * reads, writes, waits and raw access test. CloseOnce only shuts the socket down; the handle is
 * closed in the destructor, unless takeSocket gave it away. Option calls reach the socket through
 * Control, so they too are refused after the close.
 */
#include "ternwick/physical/owned_conn.h"

#include <algorithm>

#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/packetgateway/socket_options.h"
#include "ternwick/physical/native_tcp_reader.h"
#include "ternwick/physical/profile.h"

namespace velora::ternwick::physical {
namespace {

// The longest single poll. It bounds how late a waiting thread notices a changed deadline, or a
// handover, which does not wake the poll.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

Error socketFailure(const char* what) {
  const int code = LastSocketErrorCode();
  return Error::WithCauses(Sprintf("%s: %s", what, SocketErrorText(code)), {SocketErrorCause(code)});
}

class handleAccess : public packetgateway::RawSocketAccess {
 public:
  explicit handleAccess(ownedConn& c) : conn_(c) {}
  Error Control(const std::function<Error(intptr_t)>& fn) override { return conn_.Control(fn); }

 private:
  ownedConn& conn_;
};

}  // namespace

ownedConn::ownedConn(int fd, packetgateway::ConnKind kind, packetgateway::Target local,
                     packetgateway::Target remote, std::weak_ptr<connOwner> owner)
    : fd_(fd), kind_(kind), local_(local), remote_(remote), owner_(std::move(owner)) {}

ownedConn::~ownedConn() {
  if (!taken_) CloseSocket(fd_);
}

Result<int> ownedConn::takeSocket() {
  bool took = false;
  // Uses the same flag as CloseOnce: after a close the body does not run and `took` stays false,
  // and after a handover a later Close leaves the socket alone. forget runs inside the flag, so it
  // must not close this connection again, which would wait on itself.
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    taken_ = true;
    took = true;
    if (auto owner = owner_.lock()) owner->forget(this);
  });
  if (!took) return kErrClosedConn;
  return fd_;
}

Error ownedConn::waitReady(short events, const std::atomic<TimePoint>& deadlineRef) {
  for (;;) {
    if (closed_) return kErrClosedConn;
    // Loaded anew in each round, so a deadline moved during the wait counts from the next slice.
    // With 120 ms left, the polls last about 50, 50 and 20 ms.
    const TimePoint deadline = deadlineRef.load();
    auto slice = kWaitSlice;
    if (deadline != TimePoint{}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return packetgateway::kErrDeadline;
      slice = std::min(slice, left);
    }
    const int r = PollSocket(fd_, events, static_cast<int>(slice.count()));
    if (r > 0) return closed_ ? kErrClosedConn : Error{};
    if (r < 0) return socketFailure("poll");
  }
}

bool ownedConn::deadlinePassed(const std::atomic<TimePoint>& deadline) {
  const TimePoint t = deadline.load();
  return t != TimePoint{} && Clock::now() >= t;
}

// The socket is non-blocking: a read or write is tried at once and waits only when the
// socket would block, so a busy flow costs one system call per transfer, not two.
Result<size_t> ownedConn::Read(std::span<uint8_t> out) {
  bool ready = false;
  for (;;) {
    if (closed_) return kErrClosedConn;
    // After a successful wait the deadline is not tested here again, so data that arrived just in
    // time is still read.
    if (!ready && deadlinePassed(readDeadline_)) return packetgateway::kErrDeadline;
    const long n = SocketRecv(fd_, out.data(), out.size());
    // A local close can make the receive return 0, which would otherwise look like the peer's end
    // of stream.
    if (closed_) return kErrClosedConn;
    // An empty datagram is a valid message, while 0 on a stream means that the peer has finished
    // sending.
    if (n > 0 || (n == 0 && kind_ == packetgateway::ConnKind::kDatagram)) return static_cast<size_t>(n);
    if (n == 0) return packetgateway::kErrEndOfStream;
    if (!LastSocketErrorRetry()) return socketFailure("read");
    if (Error err = waitReady(kSocketReadable, readDeadline_)) return err;
    ready = true;
  }
}

Result<size_t> ownedConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  bool ready = false;
  do {
    if (closed_) return kErrClosedConn;
    if (!ready && deadlinePassed(writeDeadline_)) return packetgateway::kErrDeadline;
    const long n = SocketSend(fd_, data.data() + done, data.size() - done);
    // A successful wait excuses one send from the deadline test; the next part is tested again, so
    // a slow peer cannot stretch a long write far past its deadline.
    ready = false;
    if (n < 0) {
      if (!LastSocketErrorRetry()) return socketFailure("write");
      if (Error err = waitReady(kSocketWritable, writeDeadline_)) return err;
      ready = true;
      continue;
    }
    // A stream may accept only a part: of 10000 bytes with 4000 taken, the next send starts at
    // 4000. If a later part fails, the error is returned without the count.
    done += static_cast<size_t>(n);
    if (kind_ == packetgateway::ConnKind::kDatagram) {
      if (done != data.size()) return kErrShortWrite;
      break;
    }
  } while (done < data.size());
  return done;
}

Error ownedConn::CloseOnce() {
  std::call_once(closeOnce_, [&] {
    // Set before the shutdown, so that a thread woken by it finds the connection closed.
    closed_ = true;
    ShutdownSocket(fd_);
    if (auto owner = owner_.lock()) owner->forget(this);
  });
  return closeErr_;
}

Error ownedConn::CloseWrite() {
  if (kind_ != packetgateway::ConnKind::kStream) return exitcodes::kInvalidOptions;
  return Control([](intptr_t handle) -> Error {
    if (!ShutdownSocketSending(static_cast<int>(handle))) return socketFailure("shutdown");
    return {};
  });
}

Result<packetgateway::Buffers> ownedConn::SocketBuffers() {
  handleAccess access(*this);
  return packetgateway::nativeBuffers(access);
}

Error ownedConn::SetReadBuffer(int bytes) {
  handleAccess access(*this);
  return packetgateway::nativeReceiveBuffer(access, bytes);
}

Error ownedConn::SetWriteBuffer(int bytes) {
  return Control([bytes](intptr_t handle) {
    return packetgateway::rawSetInt(handle, packetgateway::kRawOptions.socketLevel,
                                    packetgateway::kRawOptions.sendBuffer, bytes);
  });
}

Error ownedConn::Control(const std::function<Error(intptr_t)>& fn) {
  if (closed_) return kErrClosedConn;
  // No lock is held, so a close may shut the socket down while fn runs; the handle number stays
  // valid, as CloseOnce does not release it.
  return fn(static_cast<intptr_t>(fd_));
}

packetgateway::NativeTCPReaderSnapshot ownedConn::NativeTCPReaderSnapshot() {
  if (kind_ != packetgateway::ConnKind::kStream) {
    return unavailableNativeTCPReader(packetgateway::NativeSocketError::kUnsupported);
  }
  return collectNativeTCPReader(this, nativeTCPReaderPlatform());
}

Result<packetgateway::ReceiveBufferReadback> ownedConn::ConfigureNativeTCPReceiveBuffer(int64_t bytes) {
  // Checked before the kind, so a size out of range gives kInvalidOptions on a datagram connection
  // too.
  if (bytes < kMinNativeReceiveBuffer || bytes > kMaxNativeReceiveBuffer) return exitcodes::kInvalidOptions;
  if (kind_ != packetgateway::ConnKind::kStream) return packetgateway::kErrUnsupportedOperation;
  return configureNativeTCPReceiveBuffer(*this, bytes);
}

Result<packetgateway::DatagramRead> ownedDatagram::ReadDatagram(std::span<uint8_t> out) {
  bool ready = false;
  for (;;) {
    if (closed()) return kErrClosedConn;
    if (!ready && deadlinePassed(readDeadline_)) return packetgateway::kErrDeadline;
    bool truncated = false;
    const long n = SocketRecvFrom(fd(), out.data(), out.size(), &truncated, nullptr, nullptr);
    if (closed()) return kErrClosedConn;
    if (n >= 0) return packetgateway::DatagramRead{static_cast<size_t>(n), RemoteAddr(), truncated};
    if (!LastSocketErrorRetry()) return socketFailure("read");
    if (Error err = waitReady(kSocketReadable, readDeadline_)) return err;
    ready = true;
  }
}

Result<packetgateway::DatagramRead> ownedDatagram::ReadFrom(std::span<uint8_t> out) {
  auto n = Read(out);
  if (!n.ok()) return n.error();
  // Read gives only a count, so the flag is fixed here; ReadDatagram is the call that reports
  // truncation.
  return packetgateway::DatagramRead{*n, RemoteAddr(), false};
}

Result<size_t> ownedDatagram::WriteTo(std::span<const uint8_t> data, const std::string& to) {
  // Compared as text, so `to` must be spelled exactly as ToString writes the peer.
  if (to.empty() || to != RemoteAddr().ToString()) return exitcodes::kInvalidOptions;
  return Write(data);
}

Error ownedDatagram::SetDontFragment(bool on) {
  handleAccess access(*this);
  // An IPv4-mapped local address has an IPv6 form but sends IPv4 packets, so it is passed as not
  // IPv6.
  return packetgateway::nativeDF(access, on, LocalAddr().addr.is_v6() && !isIPv4Mapped(LocalAddr().addr));
}

Result<uint32_t> ownedDatagram::PathMTU() {
  handleAccess access(*this);
  return packetgateway::nativeMTU(access, LocalAddr().addr.is_v6() && !isIPv4Mapped(LocalAddr().addr));
}

}  // namespace velora::ternwick::physical
