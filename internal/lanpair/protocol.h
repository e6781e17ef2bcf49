// One LAN-pair connection from each side: the gateway serves an accepted connection
// (handshake, request, its dial callback, reply, relay); the visitor opens one service
// connection over a fresh connection to the gateway.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/lanpair/conn.h"
#include "internal/lanpair/paired_tls.h"
#include "internal/lanpair/target.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::lanpair {

// The time from the accept (gateway) or the connect (visitor) to the reply.
inline constexpr auto kSetupLimit = std::chrono::seconds(10);

// The visitor's answer when the gateway denies the target (reply byte other than 0).
inline const Error kErrTargetRefused = Error::New("LAN pairing target was refused");

// What the gateway's dial callback is asked to open. `transport` is the TLS leg, for a
// caller that must be able to reset it later.
struct DialRequest {
  PublicKey peer{};
  Target target;
  std::shared_ptr<PairConn> transport;
};
// Decides whether the target is allowed and opens it; an error or no connection denies.
using DialFn = std::function<Result<std::shared_ptr<PairConn>>(const Ctx& ctx, const DialRequest& request)>;

// Serves the accepted TCP socket `fd` (taken over) to its end. `authenticated`, when
// given, is called once the handshake has admitted the peer's key.
Error Serve(const Ctx& ctx, int fd, const PairedTlsConfig* config, const DialFn& dial,
            const std::function<void()>& authenticated = {});

// Opens one service connection over the TCP socket `fd` (taken over) connected to the
// gateway: the TLS stream for "tcp", datagrams for "udp".
Result<std::shared_ptr<PairConn>> Open(const Ctx& ctx, int fd, const PairedTlsConfig* config, const Target& target);

}  // namespace velora::lanpair
