/*
 * Moves bytes over non-blocking sockets and cuts a byte stream into length-prefixed datagrams.
 * Socket reads and writes try the system call first and sleep in a poll only when it would block,
 * then try again. A closed flag and a deadline, both atomic, are how other threads interrupt that
 * loop. The framing layer reads through ReadFull and aborts the stream whenever it may have
 * stopped in the middle of a frame, since the next length could no longer be found.
 */
#include "internal/lanpair/conn.h"

#include <algorithm>

#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"

namespace velora::lanpair {
namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(250);
const Error kErrOversizedFrame = Error::New("oversized LAN pairing UDP frame");
const Error kErrOversizedDatagram = Error::New("oversized LAN pairing UDP datagram");

}  // namespace

SocketConn::SocketConn(int fd, bool stream) : fd_(fd), stream_(stream) {}

SocketConn::~SocketConn() { CloseSocket(fd_); }

// Called only after a system call would have blocked, so an operation that can proceed at once
// succeeds even when the deadline has passed. Success means "try again", not that data is there.
Error SocketConn::wait(short events) {
  for (;;) {
    if (closed_.load()) return kErrClosedConn;
    const Clock::time_point limit{Clock::duration(deadline_.load())};
    const Clock::time_point now = Clock::now();
    if (now >= limit) return NetworkError("i/o timeout", kErrIOTimeout);
    // Sliced so that a moved deadline is noticed; an abort wakes the poll at once.
    const auto slice = std::min<Clock::duration>(limit - now, kPollSlice);
    // Rounded up: 0.4 ms left polls for 1 ms, where truncation to 0 would spin until the deadline.
    const int rc = PollSocket(fd_, events, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc < 0) return NetworkError(Sprintf("poll: %s", LastSocketErrorText()));
    if (rc > 0) return {};
  }
}

Result<size_t> SocketConn::Read(std::span<uint8_t> out) {
  for (;;) {
    if (closed_.load()) return kErrClosedConn;
    const long n = SocketRecv(fd_, out.data(), out.size());
    // Zero bytes from a datagram socket is an empty datagram, not the end.
    if (n > 0 || (n == 0 && !stream_)) return static_cast<size_t>(n);
    // An empty buffer also yields 0 on a stream, so only a non-empty one proves the end.
    if (n == 0) return out.empty() ? Result<size_t>(size_t{0}) : Result<size_t>(kErrEOF);
    if (!LastSocketErrorRetry()) {
      // An Abort during the call can itself cause the failure; it is then reported as a closed
      // connection, not as a network error.
      if (closed_.load()) return kErrClosedConn;
      const int code = LastSocketErrorCode();
      return NetworkErrorWithCode(Sprintf("read: %s", SocketErrorText(code)), code);
    }
    if (Error err = wait(kSocketReadable)) return err;
  }
}

Error SocketConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  do {
    if (closed_.load()) return kErrClosedConn;
    const long n = SocketSend(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // A datagram cannot be resumed: sending the rest would make a second datagram. The do-while
      // also sends an empty datagram once.
      if (!stream_) return done == data.size() ? Error() : kErrShortWrite;
      continue;
    }
    if (!LastSocketErrorRetry()) {
      if (closed_.load()) return kErrClosedConn;
      const int code = LastSocketErrorCode();
      return NetworkErrorWithCode(Sprintf("write: %s", SocketErrorText(code)), code);
    }
    if (Error err = wait(kSocketWritable)) return err;
  } while (done < data.size());
  return {};
}

Error SocketConn::CloseWrite() {
  if (!stream_) return kErrNoHalfClose;
  if (closed_.load()) return kErrClosedConn;
  return ShutdownWrite(fd_);
}

void SocketConn::Abort() {
  // The exchange lets one caller through. The descriptor is closed only in the destructor, so its
  // number is not reused while the object lives.
  if (closed_.exchange(true)) return;
  ShutdownSocket(fd_);
}

bool SocketConn::Reset() {
  if (!stream_ || closed_.exchange(true)) return false;
  // Must precede the shutdown, which would otherwise begin an ordinary close.
  const bool reset = ResetSocket(fd_);
  ShutdownSocket(fd_);
  return reset;
}

bool TlsPairConn::Reset() {
  const bool reset = ResetSocket(tls_->socket());
  tls_->CloseTcp();
  return reset;
}

Error ReadFull(PairConn& conn, std::span<uint8_t> out, size_t* got) {
  size_t done = 0;
  while (done < out.size()) {
    Result<size_t> n = conn.Read(out.subspan(done));
    if (!n.ok()) {
      if (got) *got = done;
      // An end before the first byte stays kErrEOF, so callers can tell a finished stream from a
      // torn one.
      if (done > 0 && n.error().Is(kErrEOF)) return kErrUnexpectedEOF;
      return n.error();
    }
    done += *n;
  }
  if (got) *got = done;
  return {};
}

Result<size_t> DatagramConn::Read(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(read_mu_);
  uint8_t head[2];
  size_t got = 0;
  if (Error err = ReadFull(*stream_, head, &got)) {
    // Half a length is consumed, so the next read would start on the wrong byte. With nothing
    // consumed, as after a timeout between frames, the stream stays usable.
    if (got == 1) stream_->Abort();
    return err;
  }
  const size_t n = static_cast<size_t>((head[0] << 8) | head[1]);
  if (n > kMaxDatagram) {
    stream_->Abort();
    return kErrOversizedFrame;
  }
  if (n > out.size()) {
    // Dropped whole, so that the next read starts at the next frame.
    uint8_t sink[4096];
    // A 10000-byte frame goes in chunks of 4096, 4096 and 1808.
    for (size_t left = n; left > 0;) {
      const size_t chunk = std::min(left, sizeof sink);
      if (Error err = ReadFull(*stream_, std::span<uint8_t>(sink, chunk))) {
        stream_->Abort();
        // An end exactly on a chunk boundary comes back as kErrEOF, yet the length promised more
        // bytes.
        return err.Is(kErrEOF) ? kErrUnexpectedEOF : err;
      }
      left -= chunk;
    }
    return kErrShortBuffer;
  }
  if (Error err = ReadFull(*stream_, out.first(n))) {
    stream_->Abort();
    return err.Is(kErrEOF) ? kErrUnexpectedEOF : err;
  }
  return n;
}

Error DatagramConn::Write(std::span<const uint8_t> data) {
  // This bound also keeps the length within its 16 bits and the copy within `frame`.
  if (data.size() > kMaxDatagram) return kErrOversizedDatagram;
  std::lock_guard<std::mutex> lock(write_mu_);
  // One write per frame: the length and the datagram leave in one TLS record.
  uint8_t frame[2 + kMaxDatagram];
  // 300 bytes give 01 2C.
  frame[0] = static_cast<uint8_t>(data.size() >> 8);
  frame[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), frame + 2);
  if (Error err = stream_->Write(std::span<const uint8_t>(frame, data.size() + 2))) {
    // Part of the frame may already be out, and the peer would take later bytes for its remainder.
    stream_->Abort();
    return err;
  }
  return {};
}

}  // namespace velora::lanpair
