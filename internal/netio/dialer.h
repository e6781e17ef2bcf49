// The TCP dialer of the tunnel: the one place where the client opens a socket to the
// server or to a name server. A later component binds it to the physical interface.
//
// Implementations are thread-safe; Dial blocks the calling thread until connected, the
// deadline passes or the context ends.
#pragma once

#include <memory>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

struct addrinfo;

namespace velora {

// Name resolution of the target failed ("no such host"); the HTTPS call falls back to
// its own resolvers only on this.
inline const Error kErrNameNotResolved = Error::New("no such host");

enum class DialNetwork { kTcp, kUdp };

class TunnelDialer {
 public:
  virtual ~TunnelDialer() = default;
  // A connected socket (a socket_ops.h handle the caller owns) to host:port. A UDP socket is
  // connected to its peer. Failures to resolve `host` carry kErrNameNotResolved.
  virtual Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                           Clock::time_point deadline) = 0;
};

// The ordinary dialer of the operating system (system resolver, no interface binding).
std::shared_ptr<TunnelDialer> NewSystemDialer();

// The system's lookup of `host` (a name or an address literal) for `port` as the dialers
// make it: getaddrinfo cannot be interrupted, so a name is looked up on a thread of its
// own while the caller waits at most until `deadline` or the end of `ctx`. Failures carry
// kErrNameNotResolved ("lookup %s: no such host", "lookup %s: i/o timeout").
using AddrList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
Result<AddrList> LookUpHost(const Ctx& ctx, const std::string& host, const std::string& port, const addrinfo& hints,
                            Clock::time_point deadline);

// Waits until `fd` is ready for `events` (kSocketReadable or kSocketWritable of
// socket_ops.h), the deadline passes (kErrIOTimeout) or `ctx` ends (its error). Shared
// by the dialer and the TLS layer; in socket_ops_<platform>.cc.
Error WaitSocket(const Ctx& ctx, int fd, short events, Clock::time_point deadline);

}  // namespace velora
