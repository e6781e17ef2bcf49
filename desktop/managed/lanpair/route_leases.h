// Route leases of a paired gateway: one per published prefix, opened, renewed, withdrawn
// and expired as the acknowledged gateway heartbeats report, and closing every LAN
// connection opened under a lease the moment that lease ends. A connection into the LAN
// never outlives the approval it was opened under.
//
// Thread model: the heartbeat thread calls withdrawChanged and update; relay threads call
// lease, setupDeadline and track and close their connections; a lease's own timer thread
// closes it at its deadline. Lock order: the table's lock, then a lease's.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/network/gateway/lan_pair_lease_feed.h"
#include "internal/netaddr/ip_address.h"
#include "internal/lanpair/conn.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

inline const Error kErrLANRouteApprovalExpired = Error::New("LAN route approval expired");

class lanPairRouteLease;

// A LAN connection tracked by its lease: aborting it removes it from the lease; a
// half-close falls back to a full close where the LAN side has none.
class lanPairLeaseConn : public lanpair::PairConn {
 public:
  lanPairLeaseConn(std::shared_ptr<lanpair::PairConn> lan, std::shared_ptr<lanPairRouteLease> lease)
      : lan_(std::move(lan)), lease_(std::move(lease)) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return lan_->Read(out); }
  Error Write(std::span<const uint8_t> data) override { return lan_->Write(data); }
  Error CloseWrite() override;
  void Abort() override;
  void SetDeadline(Clock::time_point t) override { lan_->SetDeadline(t); }

 private:
  std::shared_ptr<lanpair::PairConn> lan_;
  std::shared_ptr<lanPairRouteLease> lease_;
};

// One approval of one prefix.
class lanPairRouteLease : public std::enable_shared_from_this<lanPairRouteLease> {
 public:
  lanPairRouteLease(std::string id, int64_t revision);
  ~lanPairRouteLease();
  lanPairRouteLease(const lanPairRouteLease&) = delete;
  lanPairRouteLease& operator=(const lanPairRouteLease&) = delete;

  const std::string& id() const { return id_; }
  int64_t revision() const { return revision_; }
  // Cancelled when the lease ends; relay set-ups are bound to it.
  const Ctx& ctx() const { return ctx_; }
  Clock::time_point setupDeadline();
  // Extends the lease to `expiry`; false (nothing changed) when it is closed, has lapsed
  // or `expiry` is not in the future.
  bool refresh(Clock::time_point expiry);
  // Tracks a new LAN connection, or kErrLANRouteApprovalExpired.
  Result<std::shared_ptr<lanpair::PairConn>> track(std::shared_ptr<lanpair::PairConn> lan);
  // Ends the lease: its context, its timer, every tracked LAN connection.
  void close();

 private:
  friend class lanPairLeaseConn;
  void closeLocked();
  void untrack(const lanpair::PairConn* lan);
  void runTimer();

  const std::string id_;
  const int64_t revision_;
  const Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_{};  // zero until the first renewal
  bool closed_ = false;
  std::map<const lanpair::PairConn*, std::shared_ptr<lanpair::PairConn>> active_;
  std::thread timer_;
};

// The lease table of one paired gateway.
class lanPairRouteLeases : public LANPairLeaseFeed {
 public:
  // One empty entry per published prefix (canonical "address/bits" texts).
  explicit lanPairRouteLeases(const std::vector<std::string>& published);
  ~lanPairRouteLeases() override { close(); }

  // The lease of the published prefix that contains `address`, or none. A lapsed lease
  // not yet replaced is still given; its ended context tells the caller.
  std::shared_ptr<lanPairRouteLease> lease(const netaddr::IPAddr& address);
  void withdrawChanged(const LANPairRouteViews& eligible) override;
  void update(const LANPairRouteViews& approved, Clock::time_point expiry) override;
  // Closes every lease; nothing becomes live afterwards.
  void close();

 private:
  struct Entry {
    netaddr::IPPrefix prefix;
    std::shared_ptr<lanPairRouteLease> lease;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, Entry> routes_;
};

// Whether `prefix` holds `address` (same family, no zone).
bool PrefixContains(const netaddr::IPPrefix& prefix, const netaddr::IPAddr& address);

}  // namespace velora
