// One TLS client connection over a TCP socket (OpenSSL 3).
//
// Thread model: one reader thread and any number of writer threads may use a connection
// at the same time (whole writes are serialised inside); Close, CloseTcp and the
// deadline setters may be called from any thread and wake blocked calls. The connection
// is shared (std::shared_ptr) by the client's slot, its frame reader and its tasks; the
// socket is released when the last owner lets go.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/netio/buffered_reader.h"
#include "internal/runtime/context.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/result.h"

namespace velora {

// The server's certificate failed verification (the cause inside the handshake's error).
inline const Error kErrCertificateUnverified = Error::New("certificate verification failed");
// The peer answered the handshake with something that is no TLS (plain HTTP, another
// protocol, a record no TLS version has).
inline const Error kErrPeerNotTls = Error::New("the peer does not speak TLS");

// Client TLS settings built from the configuration.
struct ClientTlsConfig {
  std::shared_ptr<SSL_CTX> ctx;
  std::string server_name;  // SNI (unless an IP literal) and the name the certificate must match
  bool verify = true;
  // What may wait behind a stalled send: one record of a write plus the few answers of
  // reads. A peer that keeps asking for key updates while it takes none of our bytes would
  // otherwise grow the queue without end; past this the connection fails.
  size_t queued_send_limit = 1024 * 1024;
  // Unsent bytes the socket may hold before a write waits (TCP_NOTSENT_LOWAT). A tunnel
  // that let the socket's send buffer fill (megabytes) would make every packet behind it
  // wait that long; what does not fit waits in front of the connection, where the relay
  // can still order or drop it. Enough to keep the link busy between two wake-ups of the
  // writer. 0 leaves the system's setting.
  int unsent_low_water = 128 * 1024;
};

// What a client TLS context is made from; the owner fills it from its own configuration.
struct ClientTlsSettings {
  std::string server_host;  // the name the certificate must match (SNI unless an IP literal)
  bool verify_cert = true;
  std::string ca_cert_file;
  std::string cert_file;
  std::string key_file;
};

// TLS 1.2 minimum; system roots plus `ca_cert_file`; the client certificate of
// `cert_file`/`key_file`; verification as `verify_cert` says. Fails before any dial.
Result<ClientTlsConfig> BuildClientTlsConfig(const ClientTlsSettings& config);

// The socket under a connection's TLS session (its fields under the connection's TLS
// lock). Until the handshake is done the session sends to and receives from the socket
// straight. After it, a record goes straight out only while nothing waits before it; what
// the socket does not take at once, and everything behind it, waits in `queued` (the
// session itself never holds a half-sent record) and is sent by the connection outside
// the TLS lock, with `busy` set while such a send runs. The session's input is what the
// connection received outside the TLS lock and handed over in `received`: a writer
// sealing records never waits behind a reader's system call.
struct TlsSocketBio {
  int fd = -1;
  bool after_handshake = false;
  bool busy = false;
  bool hold = false;  // sealed records queue even when nothing waits (one send per write)
  size_t queued_limit = 0;
  std::vector<uint8_t> queued;
  std::vector<uint8_t> received;  // bytes [received_begin, received_end) not yet taken
  size_t received_begin = 0;
  size_t received_end = 0;
  bool received_eof = false;  // the peer closed its side after what is in `received`
  int received_error = 0;     // the socket's error after what is in `received`
};

class TlsConn : public ByteStream {
 public:
  // Runs the TLS handshake on the connected TCP socket `fd` (taken over, closed on
  // failure). Ends early with ctx's error when ctx ends, or with an i/o timeout at the
  // deadline.
  static Result<std::shared_ptr<TlsConn>> Handshake(const Ctx& ctx, int fd, const ClientTlsConfig& config,
                                                    Clock::time_point deadline);
  // The server side: runs the handshake of an accepted TCP socket `fd` (taken over, closed
  // on failure) under the server context `server_ctx`, otherwise as Handshake.
  static Result<std::shared_ptr<TlsConn>> Accept(const Ctx& ctx, int fd, const std::shared_ptr<SSL_CTX>& server_ctx,
                                                 Clock::time_point deadline,
                                                 size_t queued_send_limit = 1024 * 1024);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // At least one byte; kErrEOF at the peer's close; kErrClosedConn after a local close.
  Result<size_t> Read(std::span<uint8_t> out) EXCLUDES(recv_mu_, ssl_mu_, write_mu_) override;
  // All of `data`, or an error.
  Error Write(std::span<const uint8_t> data) EXCLUDES(write_mu_, recv_mu_, ssl_mu_);

  // For relays of bulk streams: each Write seals its records before one send takes them
  // all, and each Read also takes the records already received, so a 64 KiB chunk costs
  // one system call a side instead of one per record. Set before the first transfer.
  void SetBulkTransfer(bool on) { bulk_.store(on); }

  // Deadlines bound reads and writes; Clock::time_point::max() means none.
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(Clock::time_point t) { read_deadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_.store(t.time_since_epoch().count()); }

  // Sends the TLS close alert (bounded by a short write limit) and closes the socket.
  void Close() EXCLUDES(write_mu_, ssl_mu_);
  // Closes at the TCP level only, without an alert; wakes every blocked call.
  void CloseTcp();
  // Ends this side's sending with the close alert (TLS 1.3 half-close); reads go on until
  // the peer ends its side.
  Error CloseWrite() EXCLUDES(write_mu_, ssl_mu_);
  // Runs `inspect` on the session under the TLS lock: checks of a completed handshake
  // (version, application protocol, peer certificate).
  void InspectSession(const std::function<void(const SSL*)>& inspect) const EXCLUDES(ssl_mu_);
  // The connection's socket, for socket options of its owner (never for reads or writes).
  int socket() const { return fd_; }
  bool closed() const { return closed_.load(); }

  Error EnableKeepAlive(int64_t period_seconds);
  bool HandshakeComplete() const EXCLUDES(ssl_mu_);
  // Keying material exported from the session (no context value).
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, size_t length) const EXCLUDES(ssl_mu_);
  // SHA-256 of the DER certificate the server presented (zeros when none).
  std::array<uint8_t, 32> PeerCertificateSha256() const EXCLUDES(ssl_mu_);
  // "ip:port" of the peer ("[ip]:port" for IPv6); "" when unknown.
  std::string RemoteAddress() const;
  // The same for this end ("[ip%scope]:port" for a scoped IPv6 address).
  std::string LocalAddress() const;

 private:
  TlsConn(int fd, SSL* ssl);
  // Creates the session over `fd` and runs its handshake; `prepare` sets it up before.
  static Result<std::shared_ptr<TlsConn>> handshakeWith(const Ctx& ctx, int fd, SSL_CTX* ssl_ctx,
                                                        size_t queued_send_limit, bool server,
                                                        const std::function<void(SSL*)>& prepare,
                                                        Clock::time_point deadline);
  // Waits for the socket after an SSL call asked for `ssl_error` (WANT_READ/WANT_WRITE),
  // or until `ready` holds (looked at before the wait and once per poll slice).
  Error WaitIo(int ssl_error, const std::atomic<int64_t>& deadline, const std::atomic<bool>* ready = nullptr);
  // Receives what the socket holds into incoming_ without waiting: the byte count, 0 at
  // the peer's close, or -1 with *sys set (0 when it would block).
  long receive(int* sys) REQUIRES(recv_mu_);
  // Hands the result of receive to the session's input.
  void feedLocked(long got, int sys) REQUIRES(ssl_mu_, recv_mu_);
  // One SSL_read of a Read and what the reader learns from it.
  struct ReadStep {
    int rc = 0;
    int code = 0;      // SSL_get_error when rc <= 0
    int sys = 0;       // the socket's error
    bool answered = false;  // the read sealed records to send (a key update's answer)
  };
  ReadStep readLocked(std::span<uint8_t> out) REQUIRES(ssl_mu_);
  // A write whose session asked for input (a handshake message during a write) receives
  // it itself, waiting for the socket within the write deadline.
  Error feedForWrite() EXCLUDES(recv_mu_, ssl_mu_);
  Error writeLocked(std::span<const uint8_t> data) REQUIRES(write_mu_) EXCLUDES(ssl_mu_);
  // Bulk reads: what whole records already received give after a successful SSL_read;
  // never waits. *ended is set when the session stopped at its end or an error rather
  // than for want of input.
  size_t readBufferedLocked(std::span<uint8_t> out, bool* ended) REQUIRES(ssl_mu_);
  // Moves what waits in bio_.queued to sending_; true when there is some, and the send
  // side then stays busy until sendQueued has sent it.
  bool takeQueuedLocked() REQUIRES(write_mu_, ssl_mu_);
  // Sends sending_ and whatever queues behind it meanwhile, waiting for the socket within
  // the write deadline.
  Error sendQueued() REQUIRES(write_mu_) EXCLUDES(ssl_mu_);
  // Sends all of sending_.
  Error sendSealed() REQUIRES(write_mu_);
  // Sends records that a call other than Write sealed (a read's protocol answer, the close
  // alert), unless a Write holds the send side: that one sends them before it lets go.
  void sendLeftovers() EXCLUDES(write_mu_, ssl_mu_);

  const int fd_;
  SSL* const ssl_;
  // Lock order: write_mu_, then recv_mu_, then ssl_mu_.
  mutable Mutex ssl_mu_;  // every SSL_* call on ssl_, and bio_
  Mutex write_mu_ ACQUIRED_BEFORE(recv_mu_, ssl_mu_);  // one whole Write at a time; the only sender after the handshake
  // The session never holds a half-sent record (see TlsSocketBio): a read that must
  // answer (a key update the server asks for) while a write waits for socket space would
  // otherwise fail inside OpenSSL ("bad length") and end the connection.
  TlsSocketBio bio_ GUARDED_BY(ssl_mu_);
  std::vector<uint8_t> sending_ GUARDED_BY(write_mu_);
  // Input side after the handshake: one receive and its hand-over at a time, so bytes
  // reach the session in the order the socket gave them.
  Mutex recv_mu_ ACQUIRED_BEFORE(ssl_mu_);
  std::vector<uint8_t> incoming_ GUARDED_BY(recv_mu_);
  // The reader's own state: the session has used up its input (the next Read receives
  // before it asks the session), and a writer's hand-over the reader has not seen.
  bool starved_ = false;
  std::atomic<bool> fed_by_writer_{false};
  std::atomic<bool> leftovers_{false};      // bio_.queued holds records no Write has taken
  std::atomic<bool> closed_{false};
  std::atomic<bool> bulk_{false};
  std::atomic<int64_t> read_deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<int64_t> write_deadline_{Clock::time_point::max().time_since_epoch().count()};
};

// Frees the TLS library's state of the calling thread; every task thread of the tunnel
// calls it before it ends, so no per-thread state outlives its thread.
void ReleaseThreadTlsState();

// The TLS exporter binding of a live tunnel: 32 bytes exported with the label
// "EXPORTER-sstp-route-sync-v1" and no context, as 64 lower-case hex digits.
Result<std::string> RouteBinding(const TlsConn* conn);

}  // namespace velora
