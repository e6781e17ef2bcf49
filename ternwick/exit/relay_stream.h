// The exit's TLS stream to a relay as the SSTP wire's byte stream, with separate read and
// write deadlines: the frame reader's set-up limit and the writer's per-write limit must
// not disturb each other. Thread model of TlsConn: one reader, serialised writers, Close
// from anywhere.
#pragma once

#include <memory>

#include "internal/netio/tls_conn.h"
#include "ternwick/internal/sstp/stream.h"

namespace velora::ternwick::exit {

class RelayStream : public sstp::Stream {
 public:
  virtual Error SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual Error SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
};

class TlsRelayStream : public RelayStream {
 public:
  explicit TlsRelayStream(std::shared_ptr<TlsConn> conn) : conn_(std::move(conn)) {}
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Error SetDeadline(std::optional<TimePoint> deadline) override;
  Error SetReadDeadline(std::optional<TimePoint> deadline) override;
  Error SetWriteDeadline(std::optional<TimePoint> deadline) override;
  void Close() override { conn_->CloseTcp(); }
  TlsConn& conn() { return *conn_; }

 private:
  std::shared_ptr<TlsConn> conn_;
};

}  // namespace velora::ternwick::exit
