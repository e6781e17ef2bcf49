// What the PPP client needs from the SSTP connection that carries it.
//
// `PPPManager` and the received-frame demultiplexer never touch the TLS connection, the
// adapter, the logger or the translator themselves: they reach them through this small
// interface, which the owning SSTP client implements for one SSTP session. Tests use a
// scripted fake.
//
// Threads: the manager calls the host from the negotiation task (the caller of
// StartPPPNegotiation) and from its processing-loop task; the demultiplexer calls it from
// the SSTP message loop. Every method must be safe to call from any of them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

enum class PPPLogLevel { kError, kWarn, kInfo, kDebug, kTrace };

// What the server's Call-Connect-Ack asked for in its Crypto Binding Request attribute.
struct CryptoBindingRequest {
  uint8_t hash_protocol_bitmask = 0;  // 0x01 SHA-1, 0x02 SHA-256
  std::array<uint8_t, 32> nonce{};
};

// Outcome of handing one received IP packet to the adapter (the adapter's Write).
struct AdapterWriteResult {
  enum class Status {
    kWritten,            // the adapter took it (or failed: see `error`)
    kAdapterSettingUp,   // the adapter of this session is still being set up: dropped
    kNoAdapter,          // there is no adapter: dropped
  };
  Status status = Status::kWritten;
  size_t bytes_written = 0;
  Error error;
};

class PPPHost {
 public:
  virtual ~PPPHost() = default;

  // Done when the SSTP session that the manager serves ends.
  virtual Ctx SessionContext() = 0;

  // Writes one PPP frame (FF 03, protocol, information) as one SSTP data packet under
  // the SSTP send lock. The write gives up when `ctx` is done; its deadline is the write
  // deadline. Fails with "connection is closing" when the session is no longer current.
  virtual Error WritePPPFrame(const Ctx& ctx, std::span<const uint8_t> frame) = 0;

  // Ends the SSTP connection after a fatal PPP error (closes its I/O).
  virtual void CloseSession() = 0;

  // The Crypto Binding Request of the server's Call-Connect-Ack; nullopt when the Ack
  // carried none.
  virtual std::optional<CryptoBindingRequest> BindingRequest() = 0;
  // SHA-256 of the server certificate seen in this session's TLS handshake.
  virtual std::array<uint8_t, 32> ServerCertificateSHA256() = 0;
  // Sends the 112-byte Call-Connected control message under the SSTP send lock.
  virtual Error SendCallConnected(const Ctx& ctx, std::span<const uint8_t> message) = 0;

  // Logging, category "PPP" or "DATA"; `message` is already rendered.
  virtual void Log(PPPLogLevel level, std::string_view category, const std::string& message) = 0;
  // Whether a line of this level would be written (so DEBUG lines are built only then).
  virtual bool LogEnabled(PPPLogLevel level) = 0;
  // The catalogue format for a message key in the current language; the key itself
  // when there is no translator or no entry.
  virtual std::string Translate(std::string_view key) = 0;

  // Received-packet path: writes one IP packet to the session's adapter (the adapter's
  // Write, through the LAN gateway when one is configured).
  virtual AdapterWriteResult WriteToAdapter(std::span<const uint8_t> packet) = 0;
  // The same for several packets in order; `written` is how many went in (all, or those
  // before the one whose failure the result carries).
  virtual AdapterWriteResult WriteToAdapterBatch(std::span<const std::span<const uint8_t>> packets, size_t* written) {
    *written = 0;
    AdapterWriteResult r;
    for (std::span<const uint8_t> packet : packets) {
      r = WriteToAdapter(packet);
      if (r.status != AdapterWriteResult::Status::kWritten || r.error) return r;
      ++*written;
    }
    return r;
  }
  // Whether the client counts as connected (adapter errors are then fatal, else quiet).
  virtual bool IsConnected() = 0;
};

// Values of the configuration that PPP needs.
struct PPPSettings {
  std::string username;
  std::string password;
  // The configuration's `timeout`; zero or less means 30 seconds per stage.
  std::chrono::seconds timeout{0};
};

}  // namespace velora
