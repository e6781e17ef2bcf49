// The TLS side of LAN pairing: mutual TLS 1.3 with the application protocol
// "velora-lan-pair/1", no resumption, a fresh self-signed certificate of the device's
// Ed25519 key on each side, and no chain verification: each side admits the peer only by
// its pinned public key. The pin is checked inside the handshake, before either side
// reads or sends an application byte.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "internal/lanpair/keys.h"
#include "internal/netio/tls_conn.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::lanpair {

inline constexpr const char* kAlpn = "velora-lan-pair/1";

// The handshake's refusal of a peer key that this side does not admit (or its own).
inline const Error kErrPeerNotAuthorized = Error::New("LAN pairing peer key is not authorized");

// Which peer keys a side admits.
using KeyPolicy = std::function<bool(const PublicKey&)>;

struct PairedTlsConfig {
  std::shared_ptr<SSL_CTX> ctx;
  bool server = false;
  PublicKey own{};
};

// The gateway's configuration: a client certificate is required and `policy` decides.
Result<PairedTlsConfig> ServerTLS(const PrivateKey& key, KeyPolicy policy);
// The visitor's configuration: only `gateway` (a private copy) is admitted.
Result<PairedTlsConfig> ClientTLS(const PrivateKey& key, const PublicKey& gateway);

// Runs the handshake over the connected TCP socket `fd` (taken over) as the side of
// `config`, bounded by the context's deadline; gives the connection and the peer's key.
struct PairedSession {
  std::shared_ptr<TlsConn> conn;
  PublicKey peer{};
};
Result<PairedSession> Handshake(const Ctx& ctx, int fd, const PairedTlsConfig& config);

}  // namespace velora::lanpair
