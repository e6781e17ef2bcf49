// The connections a LAN-pair relay joins: a plain socket (TCP stream or connected UDP
// socket), the TLS leg to the peer device, and the UDP frames carried over that leg.
//
// Thread model: one reader and one writer may use a connection at the same time; Abort,
// Reset and SetDeadline may be called from any thread and wake blocked calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/netio/tls_conn.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::lanpair {

// A datagram did not fit the caller's buffer; the datagram was dropped.
inline const Error kErrShortBuffer = Error::New("short buffer");
inline const Error kErrNoHalfClose = Error::New("LAN pairing TCP endpoint does not support half-close");

// The largest UDP datagram that one frame carries.
inline constexpr size_t kMaxDatagram = 65507;

class PairConn {
 public:
  virtual ~PairConn() = default;
  // A stream: at least one byte, kErrEOF at the end. A datagram connection: one whole
  // datagram (possibly empty).
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  // All of `data` (a stream) or one datagram.
  virtual Error Write(std::span<const uint8_t> data) = 0;
  // Ends this side's sending; kErrNoHalfClose where there is no such thing.
  virtual Error CloseWrite() = 0;
  // Closes at once (no TLS close alert); blocked calls return.
  virtual void Abort() = 0;
  // Closes so that the peer gets a TCP reset (zero linger); Abort elsewhere. False when
  // the reset could not be arranged.
  virtual bool Reset() { Abort(); return false; }
  // Bounds reads and writes; Clock::time_point::max() means none.
  virtual void SetDeadline(Clock::time_point t) = 0;
};

// A non-blocking socket (taken over; closed with the object).
class SocketConn : public PairConn {
 public:
  SocketConn(int fd, bool stream);
  ~SocketConn() override;
  Result<size_t> Read(std::span<uint8_t> out) override;
  Error Write(std::span<const uint8_t> data) override;
  Error CloseWrite() override;
  void Abort() override;
  bool Reset() override;
  void SetDeadline(Clock::time_point t) override { deadline_.store(t.time_since_epoch().count()); }
  int fd() const { return fd_; }

 private:
  Error wait(short events);

  const int fd_;
  const bool stream_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

// The TLS leg to the peer device; a relay leg, so its transfers go in bulk.
class TlsPairConn : public PairConn {
 public:
  explicit TlsPairConn(std::shared_ptr<TlsConn> tls) : tls_(std::move(tls)) { tls_->SetBulkTransfer(true); }
  Result<size_t> Read(std::span<uint8_t> out) override { return tls_->Read(out); }
  Error Write(std::span<const uint8_t> data) override { return tls_->Write(data); }
  Error CloseWrite() override { return tls_->CloseWrite(); }
  void Abort() override { tls_->CloseTcp(); }
  bool Reset() override;
  void SetDeadline(Clock::time_point t) override { tls_->SetDeadline(t); }
  const std::shared_ptr<TlsConn>& tls() const { return tls_; }

 private:
  std::shared_ptr<TlsConn> tls_;
};

// UDP datagrams in frames of a 2-byte big-endian length and the datagram, over a stream.
class DatagramConn : public PairConn {
 public:
  explicit DatagramConn(std::shared_ptr<PairConn> stream) : stream_(std::move(stream)) {}
  // One datagram. A frame longer than `out` is read and dropped (kErrShortBuffer), so the
  // stream stays in step; a broken or oversized frame aborts the connection.
  Result<size_t> Read(std::span<uint8_t> out) override;
  // One datagram; one larger than kMaxDatagram is refused without touching the stream.
  Error Write(std::span<const uint8_t> data) override;
  Error CloseWrite() override { return kErrNoHalfClose; }
  void Abort() override { stream_->Abort(); }
  bool Reset() override { return stream_->Reset(); }
  void SetDeadline(Clock::time_point t) override { stream_->SetDeadline(t); }

 private:
  std::shared_ptr<PairConn> stream_;
  std::mutex read_mu_;
  std::mutex write_mu_;
};

// Exactly out.size() bytes of a stream; kErrUnexpectedEOF when it ends part-way.
Error ReadFull(PairConn& conn, std::span<uint8_t> out, size_t* got = nullptr);

// Arranges a TCP reset on close (zero linger) and, where the system allows it, sends it
// at once while the socket stays open; false when the linger could not be set.
bool ResetSocket(int fd);
// Ends the sending side of a TCP socket.
Error ShutdownWrite(int fd);

}  // namespace velora::lanpair
