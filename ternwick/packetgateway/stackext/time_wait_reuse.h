// TIME-WAIT reuse through the connection forwarder.
//
// A SYN for a tuple whose previous connection the stack still holds in TIME-WAIT
// becomes a forwarder request that reports the old endpoint (Request::TimeWaitReuse).
// The new connection's initial sequence number lies above the old one's send-next; the
// old endpoint leaves the demultiplexer only while the new handshake runs, and comes
// back in TIME-WAIT when the handshake fails or the gateway declines the request.
//
// Lock order: an endpoint's lock, then the forwarder's lock (which guards `reuses`).
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/reuse_hooks.h"

namespace velora::packetgateway {

class reuseTable;

// One accepted reuse (prepared, then suspended and settled).
class timeWaitReuse : public netstack::ReuseRecord {
 public:
  timeWaitReuse(std::shared_ptr<netstack::Endpoint> endpoint, netstack::Seq minimum_iss,
                std::shared_ptr<reuseTable> table, netstack::TupleKey key)
      : endpoint_(std::move(endpoint)), minimumISS_(minimum_iss), table_(std::move(table)), key_(key) {}

  std::shared_ptr<netstack::Endpoint> OldEndpoint() const override { return endpoint_; }
  netstack::Seq MinimumISS() const override { return minimumISS_; }
  bool Suspend() override;
  void Finish(bool success) override;
  const netstack::TupleKey& key() const { return key_; }
  bool detached() const;
  bool settled() const;

 private:
  const std::shared_ptr<netstack::Endpoint> endpoint_;
  const netstack::Seq minimumISS_;
  const std::shared_ptr<reuseTable> table_;
  const netstack::TupleKey key_;
  mutable std::mutex mu_;
  bool detached_ = false;
  bool settled_ = false;
};

// The forwarder's reuse table and the stack hooks.
class reuseTable : public netstack::ReuseProvider, public std::enable_shared_from_this<reuseTable> {
 public:
  std::function<void()> Prepare(const std::shared_ptr<netstack::Endpoint>& old_endpoint, netstack::Seq old_snd_nxt,
                                const netstack::Segment& syn) override;
  bool HandleSegment(const netstack::Segment& seg) override;
  void Forget(const std::shared_ptr<netstack::ReuseRecord>& record) override;
  // forgetLocked under the forwarder lock.
  void forget(const timeWaitReuse* record);
  size_t size() const;

  void attach(std::weak_ptr<netstack::Forwarder> f) { forwarder_ = std::move(f); }

 private:
  std::weak_ptr<netstack::Forwarder> forwarder_;
  std::unordered_map<netstack::TupleKey, std::shared_ptr<timeWaitReuse>, netstack::TupleKeyHash> reuses_;
};

// The stock forwarder (receive window, in-flight limit, handler) with TIME-WAIT reuse.
std::shared_ptr<netstack::Forwarder> NewForwarderWithReuse(std::shared_ptr<netstack::Stack> stack,
                                                           int64_t receive_window, int max_in_flight,
                                                           netstack::Forwarder::Handler handler,
                                                           netstack::Forwarder::HandlerThread thread =
                                                               netstack::Forwarder::HandlerThread::kNew);

}  // namespace velora::packetgateway
