// One acquired physical path: every connection it dials is pinned to the profile's
// interface and source address, host names are resolved only through the interface's
// own DNS servers, and the interface is proven unchanged right before each dial. The
// path owns the connections it dialled and closes them all when it is closed.
//
// Thread-safe: the runtime, the control engine, every session and every flow of the
// packet gateway dial through one path at once. `mu_` guards only `closed_` and
// `connections_` and is never held during a dial, a lookup or a close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/runtime/context.h"
#include "ternwick/packetgateway/flow.h"
#include "ternwick/physical/owned_conn.h"
#include "ternwick/physical/system_network.h"

namespace velora::ternwick::physical {

// How long one DNS server may take for a lookup, and one dial.
struct PathTimings {
  Clock::duration lookup = std::chrono::seconds(3);
  Clock::duration dial = std::chrono::seconds(8);
  uint16_t dnsPort = 53;  // tests point the stub at a port of their own
};

class BoundPath : public connOwner, public std::enable_shared_from_this<BoundPath> {
 public:
  // Validate of the profile, then an open path with a copy of it.
  static Result<std::shared_ptr<BoundPath>> New(std::shared_ptr<SystemNetwork> system, physical::Profile profile,
                                                PathTimings timings = {});
  ~BoundPath() override;

  physical::Profile Profile() const { return profile_; }
  bool SupportsIPv6() const;
  uint32_t PhysicalMTU() const;
  // Unicast addresses of every adapter of the machine (entries without a prefix length
  // skipped); Source and SourceIPv6 when the addresses cannot be read.
  std::vector<netstack::Address> LocalAddresses() const;
  // The same as prefixes with host bits kept; 0.0.0.0/0 and ::/0 when unreadable.
  std::vector<packetgateway::Prefix> LocalPrefixes() const;

  // A new, independent path for the same profile once its interface is proven unchanged.
  Result<std::shared_ptr<BoundPath>> ReopenControlPath(const Ctx& ctx) const;
  // ctx's error; the closed-connection error after Close; else verifyIdentity.
  Error Validate(const Ctx& ctx) const;

  // network: "tcp", "udp" or either with "4"/"6"; address: host:port, IPv6 in brackets.
  // `admit`, when given, sees each address before it is dialled (the literal, or each
  // address the name resolves to, IPv4-mapped ones unmapped); a refused one is skipped.
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(
      const Ctx& ctx, const std::string& network, const std::string& address,
      const std::function<bool(const netstack::Address&)>& admit = {});
  // The dial of one IP literal (no name lookup).
  Result<std::shared_ptr<ownedConn>> rawDial(const Ctx& ctx, const std::string& network, const std::string& address);

  // A TCP connection by DialContext whose socket the caller takes over (for a TLS
  // client that owns its socket); it no longer belongs to the path.
  Result<int> DialSocket(const Ctx& ctx, const std::string& address);

  // Cancels dials in progress and closes every owned connection; later calls do nothing.
  Error Close();

  void forget(ownedConn* conn) override;

 private:
  BoundPath(std::shared_ptr<SystemNetwork> system, physical::Profile profile, PathTimings timings);
  Result<std::vector<netstack::Address>> lookUp(const Ctx& ctx, const std::string& host, const std::string& family);
  Result<std::vector<netstack::Address>> askServer(const Ctx& ctx, const IPAddr& server, const std::string& host,
                                                   const std::string& family);

  const std::shared_ptr<SystemNetwork> system_;
  const physical::Profile profile_;
  const PathTimings timings_;
  const Ctx token_;  // cancelled only by Close
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<ownedConn*, std::weak_ptr<ownedConn>> connections_;
};

}  // namespace velora::ternwick::physical
