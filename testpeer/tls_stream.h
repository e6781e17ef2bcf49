// The server side of one accepted TLS connection as the exit's byte stream.
//
// A session reads on one thread while another writes (the adapter pump), and one SSL
// object must never be used by two threads at once: the socket is non-blocking, every
// SSL call runs under one lock, and waiting for the socket happens outside it.
// Test infrastructure. Owns the SSL object and the socket.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include <atomic>
#include <mutex>
#include <optional>

#include "internal/runtime/format.h"
#include "ternwick/internal/sstp/stream.h"

namespace velora::testpeer {

class TlsServerStream : public ternwick::sstp::Stream {
 public:
  // Takes `fd` (a connected socket) and runs the TLS handshake with `ctx`.
  static Result<std::unique_ptr<TlsServerStream>> Accept(SSL_CTX* ctx, int fd);
  ~TlsServerStream() override;

  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Error SetDeadline(std::optional<TimePoint> deadline) override;
  void Close() override;
  // Whether a Read now would find bytes without waiting (decrypted bytes held by TLS or
  // bytes on the socket).
  bool MoreWaiting();
  // The session's route binding: 32 bytes exported with the label
  // "EXPORTER-sstp-route-sync-v1" and no context, as lower-case hex ("" on failure).
  std::string ExportRouteBinding() { return ExportBinding("EXPORTER-sstp-route-sync-v1"); }
  // The gateway heartbeat's binding: the same with "EXPORTER-sstp-gateway-health-v1".
  std::string ExportGatewayBinding() { return ExportBinding("EXPORTER-sstp-gateway-health-v1"); }
  // 32 bytes exported with `label` and no context, as lower-case hex ("" on failure).
  std::string ExportBinding(const std::string& label);

 private:
  TlsServerStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  // Waits until the socket is ready for what `ssl_error` asks; false on deadline or close.
  Error WaitFor(int ssl_error);

  SSL* ssl_;
  int fd_;
  std::mutex ssl_mu_;
  std::mutex deadline_mu_;
  std::optional<TimePoint> deadline_;
  std::atomic<bool> closed_{false};
};

}  // namespace velora::testpeer
