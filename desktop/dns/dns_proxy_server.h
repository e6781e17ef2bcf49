// ProxyServer: the sockets and serving threads of the local DNS proxy: one UDP socket and
// one TCP listener on the same address, answered through the policy engine.
//
// Threads: one UDP reader, one TCP loop and the bounded query workers. The UDP reader
// takes datagrams in batches, answers cached names itself and sends those answers in one
// batch; the rest go to the workers. The TCP loop reads every open connection without
// blocking, each into a fixed slot, and closes a connection whose exchange outlives its
// deadline. What a client can make the server hold is bounded by ProxyServerLimits.
// Senders outside this machine get no answer (SourceFilter).
//
// One file per platform (dns_proxy_server_linux.cc). Thread-safe: Stop may be called
// from any thread; the server keeps itself alive until its threads have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include <span>
#include <string>
#include <utility>

#include "internal/dnspolicy/dns_log.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

struct ProxyServerLimits {
  size_t workers = 32;          // threads resolving queries the cache cannot answer
  size_t pending = 1024;        // queries waiting for or held by a worker
  // Of those, what one sender (address and port) may hold; 0: a quarter of the workers
  // (at least one), so that one client's unanswerable names leave most workers free.
  size_t perSender = 0;
  size_t tcpConnections = 128;  // open TCP connections still sending their query
  // Of those, what one non-loopback address may hold; 0: a quarter (at least one). Loopback
  // clients share 127.0.0.1 and can pick any 127/8 source, so no cap there would separate
  // them: for them the oldest connection giving way is the guard.
  size_t tcpPerAddress = 0;
  Clock::duration tcpExchange = std::chrono::seconds(10);
};

struct ProxyServerCounters {
  std::atomic<uint64_t> foreignSources{0};  // queries and connections from other hosts
  std::atomic<uint64_t> overload{0};        // queries dropped with every slot taken
  std::atomic<uint64_t> tcpRefused{0};      // connections closed with every slot taken
  std::atomic<uint64_t> senderLimited{0};   // queries dropped with their sender's share taken
  std::atomic<uint64_t> expired{0};         // queries dropped unanswered past their deadline
};

// What answers the queries (the policy engine).
class QueryResolver {
 public:
  virtual ~QueryResolver() = default;
  // The cached answer written into `out`, without blocking; false for anything else.
  virtual bool ResolveFromCache(std::span<const uint8_t> query, std::vector<uint8_t>& out) = 0;
  // The answer; an error means no answer is sent.
  virtual Result<std::vector<uint8_t>> Resolve(const Ctx& ctx, std::span<const uint8_t> query) = 0;
};

struct ProxyServeSettings {
  std::shared_ptr<QueryResolver> resolver;
  Ctx ctx;                        // the serving context
  Clock::duration queryTimeout{};  // per query, from its arrival
  dnspolicy::LogSink logger;      // may be empty
  bool logResolveErrors = false;
  ProxyServerLimits limits;
};

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  // Opens the UDP socket on `address` ("host:port") and a TCP listener on the UDP
  // socket's actual address. Errors: "resolve udp addr %s: %w", "listen udp %s: %w",
  // "listen tcp %s: %w".
  static Result<std::shared_ptr<ProxyServer>> Listen(const std::string& address);
  virtual ~ProxyServer() = default;

  // The bound address, "host:port" ("[v6]:port").
  virtual std::string LocalAddress() const = 0;
  virtual void Serve(ProxyServeSettings settings) = 0;
  // Wakes the threads, waits up to `wait` for them and closes the sockets; false when
  // they did not end in time (the sockets then close when the last thread ends).
  virtual bool Stop(Clock::duration wait) = 0;
  const ProxyServerCounters& counters() const { return counters_; }

 protected:
  ProxyServerCounters counters_;
};

// The address and port a listen text names: "host:port" with a numeric port; an empty
// host is 0.0.0.0, a name is resolved by the system.
Result<std::pair<netaddr::IPAddr, uint16_t>> ResolveListenAddress(const std::string& address);

}  // namespace velora
