/*
 * Turns new SYNs into requests and tracks each tuple until its request ends. HandlePacket filters
 * and registers the SYN, StartRequest runs the handler, and the request then builds an endpoint,
 * sends a reset or does neither. Each path ends in Complete, which frees the tuple's slot through
 * Done.
 */
#include "ternwick/netstack/forwarder.h"

#include "ternwick/netstack/errors.h"

namespace velora::netstack {

std::shared_ptr<Forwarder> Forwarder::New(std::shared_ptr<Stack> stack, int64_t receive_window, int max_in_flight,
                                          Handler handler, std::shared_ptr<ReuseProvider> reuse,
                                          HandlerThread thread) {
  auto f = std::make_shared<Forwarder>(Private{}, stack, receive_window, max_in_flight, std::move(handler),
                                       std::move(reuse), thread);
  // The forwarder owns a reference to the stack, so a strong pointer in the stack's handler would
  // keep both alive in a cycle.
  std::weak_ptr<Forwarder> weak = f;
  stack->SetTCPHandler([weak](const Segment& seg) {
    auto fw = weak.lock();
    return fw && fw->HandlePacket(seg);
  });
  return f;
}

Forwarder::Forwarder(Private, std::shared_ptr<Stack> stack, int64_t receive_window, int max_in_flight,
                     Handler handler, std::shared_ptr<ReuseProvider> reuse, HandlerThread thread)
    : stack_(std::move(stack)),
      receive_window_(receive_window),
      max_in_flight_(max_in_flight),
      handler_(std::move(handler)),
      reuse_(std::move(reuse)),
      thread_(thread) {}

bool Forwarder::HandlePacket(const Segment& seg) {
  if (reuse_ && reuse_->HandleSegment(seg)) return true;
  if (!seg.checksum_ok || !seg.has(kSYN) || seg.has(kACK)) return false;
  {
    // One lock covers lookup, limit and insertion, so two copies of a SYN cannot both start a
    // request. Duplicates are tested first and so are not counted as drops at the limit.
    std::lock_guard lock(mu_);
    if (in_flight_.count(seg.key)) return true;  // a retransmitted SYN: the request answers it
    if (int(in_flight_.size()) >= max_in_flight_) {
      stack_->CountInFlightDrop();
      return true;
    }
    in_flight_[seg.key] = true;
  }
  // Called without mu_: a handler on this thread may complete the request at once, and Done takes
  // that lock.
  StartRequest(seg, nullptr);
  return true;
}

void Forwarder::StartRequest(const Segment& syn, std::shared_ptr<ReuseRecord> reuse) {
  auto req = std::make_shared<Request>(Request::Private{}, shared_from_this(), syn, std::move(reuse));
  if (thread_ == HandlerThread::kCaller) {
    if (stack_->Closed()) {
      req->Complete(false);
    } else {
      handler_(std::move(req));
    }
    return;
  }
  Handler handler = handler_;
  // The lambda holds its own copy of req, so this one is still valid to free the slot when no
  // thread could be started.
  if (!stack_->Spawn([handler, req]() mutable { handler(std::move(req)); })) {
    req->Complete(false);
  }
}

void Forwarder::Done(const TupleKey& key) {
  std::lock_guard lock(mu_);
  in_flight_.erase(key);
}

Forwarder::Request::Request(Private, std::shared_ptr<Forwarder> f, const Segment& syn,
                            std::shared_ptr<ReuseRecord> reuse)
    : forwarder_(std::move(f)), syn_(syn), reuse_(std::move(reuse)) {
  syn_.payload = {};
}

Forwarder::Request::~Request() { Complete(!created_); }

Result<std::shared_ptr<Endpoint>> Forwarder::Request::CreateEndpoint() {
  auto ep = NewEndpoint();
  if (!ep) return kErrConnectionAborted;
  if (Error err = ep->RunHandshake()) return err;
  return ep;
}

Result<std::shared_ptr<Endpoint>> Forwarder::Request::StartEndpoint() {
  auto ep = NewEndpoint();
  if (!ep) return kErrConnectionAborted;
  if (Error err = ep->StartHandshake()) return err;
  return ep;
}

std::shared_ptr<Endpoint> Forwarder::Request::NewEndpoint() {
  {
    std::lock_guard lock(mu_);
    if (completed_ || created_) return nullptr;
    // Stays set even if the handshake fails, so a request gets one attempt at an endpoint.
    created_ = true;
  }
  HandshakeParams p;
  p.id = syn_.key;
  p.irs = syn_.seq;
  p.syn_options = syn_.opts;
  p.syn_window = syn_.window;
  p.receive_buffer = forwarder_->receive_window_;
  p.reuse = reuse_;
  p.forwarder = forwarder_;
  p.reuse_provider = forwarder_->reuse_;
  return Endpoint::NewPassive(forwarder_->stack_, p);
}

void Forwarder::Request::Complete(bool reset) {
  std::shared_ptr<ReuseRecord> reuse;
  {
    std::lock_guard lock(mu_);
    if (completed_) return;
    completed_ = true;
    reuse = std::move(reuse_);
  }
  // NewEndpoint refuses once completed_ is set, so created_ can no longer change and is read
  // without the lock.
  if (reset && !created_) forwarder_->stack_->SendReset(syn_);
  if (reuse) reuse->Finish(false);  // a no-op once the handshake settled it
  // Last, so a retransmitted SYN still counts as a duplicate until the reset and the reuse record
  // are dealt with.
  forwarder_->Done(syn_.key);
}

std::tuple<std::shared_ptr<Endpoint>, Seq, bool> Forwarder::Request::TimeWaitReuse() const {
  std::lock_guard lock(mu_);
  if (!reuse_ || completed_) return {nullptr, 0, false};
  return {reuse_->OldEndpoint(), syn_.seq, true};
}

}  // namespace velora::netstack
