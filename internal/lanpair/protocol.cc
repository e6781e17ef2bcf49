/*
 * Runs the setup exchange of a pairing connection from both ends and hands the result to a relay
 * or to the caller. Serve does the handshake, reads the request, asks the dial callback for the
 * local connection, answers with one byte and relays until the end. Open mirrors it: handshake,
 * request, one reply byte, then the connection is returned. Both keep a single deadline over all
 * setup steps and lift it only after acceptance, and both swap a hook that shuts the socket for
 * one that aborts the TLS leg once that exists.
 */
#include "internal/lanpair/protocol.h"

#include "internal/lanpair/relay.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"

namespace velora::lanpair {
namespace {

// The first two bytes are enough to learn the length of the whole request. That length includes
// them, so a request of 20 bytes leaves 18 to read, and the parser gets all 20.
Result<Target> ReadTarget(PairConn& conn) {
  uint8_t request[kMaxRequestBytes];
  if (Error err = ReadFull(conn, std::span<uint8_t>(request, 2))) return err;
  Result<size_t> length = RequestLength(std::span<const uint8_t>(request, 2));
  if (!length.ok()) return length.error();
  if (Error err = ReadFull(conn, std::span<uint8_t>(request + 2, *length - 2))) return err;
  return ParseTarget(std::span<const uint8_t>(request, *length));
}

}  // namespace

Error Serve(const Ctx& ctx, int fd, const PairedTlsConfig* config, const DialFn& dial,
            const std::function<void()>& authenticated) {
  SocketGuard accepted(fd);
  if (!config || !config->ctx || !dial) {
    return Error::New("LAN pairing gateway requires TLS configuration and a local authorization callback");
  }
  // Until the TLS leg owns the socket, the end of the context shuts it down.
  std::optional<ScopedOnDone> shut_on_done;
  shut_on_done.emplace(ctx, [fd] { ShutdownSocket(fd); });
  const Ctx setup = Context::WithTimeout(ctx, kSetupLimit);
  // release() gives up the guard's hold as the handshake takes the socket over, so the two do not
  // both own it.
  Result<PairedSession> session = Handshake(setup, accepted.release(), *config);
  if (!session.ok()) return session.error();
  if (authenticated) authenticated();
  auto tls = std::make_shared<TlsPairConn>(session->conn);
  // The handshake's deadline stays on the connection: the request and the dial share it.
  tls->SetDeadline(setup->Deadline().value_or(Clock::time_point::max()));
  shut_on_done.reset();
  ScopedOnDone abort_on_done(ctx, [tls] { tls->Abort(); });
  auto finish = [&tls](Error err) {
    tls->Abort();
    return err;
  };

  Result<Target> target = ReadTarget(*tls);
  if (!target.ok()) return finish(target.error());
  if (Error err = setup->Err()) return finish(err);
  Result<std::shared_ptr<PairConn>> lan = dial(setup, DialRequest{session->peer, *target, tls});
  if (!lan.ok() || !*lan) {
    // The visitor learns only that it was denied. The write result is ignored because the
    // connection is aborted and an error returned either way.
    const uint8_t denied = kReplyDenied;
    (void)tls->Write(std::span<const uint8_t>(&denied, 1));
    return finish(Error::New("LAN pairing target was denied or unavailable"));
  }
  std::shared_ptr<PairConn> target_conn = *lan;
  // The dial may have used up the setup time. Checking before the reply keeps the gateway from
  // announcing a target it is about to drop.
  if (Error err = setup->Err()) {
    target_conn->Abort();
    return finish(err);
  }
  const uint8_t accepted_byte = kReplyAccepted;
  if (Error err = tls->Write(std::span<const uint8_t>(&accepted_byte, 1))) {
    target_conn->Abort();
    return finish(err);
  }
  // The relay may run for any length of time; with the setup deadline still set it would be cut
  // off after ten seconds.
  tls->SetDeadline(Clock::time_point::max());
  if (target->Protocol == "udp") return ProxyUDP(ctx, std::make_shared<DatagramConn>(tls), target_conn);
  return ProxyTCP(ctx, tls, target_conn);
}

Result<std::shared_ptr<PairConn>> Open(const Ctx& ctx, int fd, const PairedTlsConfig* config, const Target& target) {
  SocketGuard connected(fd);
  if (!config || !config->ctx) return Error::New("LAN pairing visitor requires a paired TLS configuration");
  // Encoding comes before the handshake, so a target that cannot be encoded fails without any
  // traffic.
  Result<std::vector<uint8_t>> request = EncodeTarget(target);
  if (!request.ok()) return request.error();
  const Ctx setup = Context::WithTimeout(ctx, kSetupLimit);
  std::optional<ScopedOnDone> shut_on_done;
  shut_on_done.emplace(setup, [fd] { ShutdownSocket(fd); });
  Result<PairedSession> session = Handshake(setup, connected.release(), *config);
  if (!session.ok()) return session.error();
  auto tls = std::make_shared<TlsPairConn>(session->conn);
  tls->SetDeadline(setup->Deadline().value_or(Clock::time_point::max()));
  shut_on_done.reset();
  std::optional<ScopedOnDone> abort_on_done;
  abort_on_done.emplace(setup, [tls] { tls->Abort(); });
  auto fail = [&tls](Error err) -> Result<std::shared_ptr<PairConn>> {
    tls->Abort();
    return err;
  };
  if (Error err = tls->Write(*request)) return fail(err);
  uint8_t reply = 0;
  if (Error err = ReadFull(*tls, std::span<uint8_t>(&reply, 1))) return fail(err);
  if (reply != kReplyAccepted) return fail(kErrTargetRefused);
  abort_on_done.reset();  // from here the caller owns the connection
  // The hook is removed before this check. In the other order the setup context could end between
  // the two and abort a connection that is then returned as good.
  if (Error err = setup->Err()) return fail(err);
  tls->SetDeadline(Clock::time_point::max());
  if (target.Protocol == "udp") return std::shared_ptr<PairConn>(std::make_shared<DatagramConn>(tls));
  return std::shared_ptr<PairConn>(tls);
}

}  // namespace velora::lanpair
