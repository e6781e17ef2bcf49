// Hooks through which a TIME-WAIT reuse extension plugs into the stack's forwarder and
// endpoints. The stack calls them; the extension (the packet gateway's stack extensions)
// implements them. Documented lock order: an endpoint's lock before the forwarder's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/runtime/error.h"
#include "ternwick/netstack/seqnum.h"
#include "ternwick/netstack/tcp_segment.h"

namespace velora::netstack {

class Endpoint;
class Forwarder;

// One accepted reuse of a TIME-WAIT endpoint's tuple by a new SYN.
class ReuseRecord {
 public:
  virtual ~ReuseRecord() = default;
  // The old endpoint (in TIME-WAIT when the reuse was prepared).
  virtual std::shared_ptr<Endpoint> OldEndpoint() const = 0;
  // The old endpoint's send-next when the reuse was prepared.
  virtual Seq MinimumISS() const = 0;
  // Takes the old endpoint out of the demultiplexer before the new one is registered.
  virtual bool Suspend() = 0;
  // Settles the reuse: success closes the old endpoint, failure restores it.
  virtual void Finish(bool success) = 0;
};

// Implemented by the extension and installed on a forwarder.
class ReuseProvider {
 public:
  virtual ~ReuseProvider() = default;
  // Called by the old endpoint's TIME-WAIT processing under its lock for a new SYN.
  // Returns the function that starts the forwarder request (run after the endpoint is
  // unlocked), or nothing when the reuse is refused.
  // `old_snd_nxt` is the old endpoint's send-next (read under its lock by the caller).
  virtual std::function<void()> Prepare(const std::shared_ptr<Endpoint>& old_endpoint, Seq old_snd_nxt,
                                        const Segment& syn) = 0;
  // Offered every segment without an endpoint before the stock forwarder logic; true
  // when the extension took it (a tuple with a pending reuse).
  virtual bool HandleSegment(const Segment& seg) = 0;
  // The stack's clean-up of an endpoint that still carries a pending reuse.
  virtual void Forget(const std::shared_ptr<ReuseRecord>& record) = 0;
};

}  // namespace velora::netstack
