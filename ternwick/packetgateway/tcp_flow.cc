// TCP flows: each client connection ends in the user-space stack and is relayed over a
// native TCP connection by two pump threads.
#include <condition_variable>
#include <deque>

#include "internal/netio/io_errors.h"
#include "ternwick/netstack/errors.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/socket_gateway.h"
#include "ternwick/packetgateway/tcp_pump_buffer.h"

namespace velora::packetgateway {

using netstack::Endpoint;
using netstack::TCPState;
using std::chrono::steady_clock;

namespace {

// The stack's endpoint seen as a stream connection, so that the pumps and the
// connection registry treat both sides alike.
class endpointConn : public NativeConn, public HalfCloser {
 public:
  // `publish` sends on what a read or write queued on `link` (a read's window update, a
  // write's segments), on the calling thread instead of by a wake-up of the gateway's
  // output thread.
  endpointConn(std::shared_ptr<Endpoint> ep, const netstack::ChannelLink& link, std::function<void()> publish)
      : ep_(std::move(ep)), link_(link), publish_(std::move(publish)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    Result<size_t> n = size_t{0};
    bool queued = false;
    {
      // While quiet lives, queued packets raise no wake-up. Its scope ends before publish_ runs,
      // so the suppression does not extend over the output work.
      netstack::ChannelLink::QuietWrites quiet(link_);
      n = ep_->Read(out);
      queued = quiet.Queued();
    }
    if (queued) publish_();
    // The stack reports the end of the stream as zero bytes, whereas pumpTCP looks for
    // kErrEndOfStream to tell a clean end from a failure.
    if (n.ok() && *n == 0) return kErrEndOfStream;
    return n;
  }
  // What each piece sends (the download's segments) is published on this thread before
  // it may wait for room again, instead of by a wake-up of the output thread per write.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t written = 0;
    // WriteSome may take just part of the data, so the loop goes on until the whole span is
    // accepted or an error occurs. A successful return therefore covers the full length.
    while (written < data.size()) {
      Result<size_t> n = size_t{0};
      bool queued = false;
      {
        netstack::ChannelLink::QuietWrites quiet(link_);
        n = ep_->WriteSome(data.subspan(written));
        queued = quiet.Queued();
      }
      if (queued) publish_();
      if (!n.ok()) return n.error();
      written += *n;
    }
    return written;
  }
  void SetReadDeadline(TimePoint t) override { ep_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { ep_->SetWriteDeadline(t); }
  void Close() override { ep_->Close(); }
  ConnKind Kind() const override { return ConnKind::kStream; }
  Target RemoteAddr() const override { return Target{ep_->ID().remote, ep_->ID().remote_port}; }
  Error CloseWrite() override { return ep_->CloseWrite(); }

 private:
  std::shared_ptr<Endpoint> ep_;
  // A reference, so the link must outlive this connection.
  const netstack::ChannelLink& link_;
  const std::function<void()> publish_;
};

// Results of the two pumps of one flow.
class pumpResults {
 public:
  void Put(Error e) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  Error Take() {
    std::unique_lock lock(mu_);
    // The predicate also covers a result that was put before Take began to wait. Results come out
    // in the order the pumps ended, which is how tcp learns which one was first.
    cv_.wait(lock, [this] { return !results_.empty(); });
    Error e = results_.front();
    results_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> results_;
};

// Compares sequence numbers across the 32-bit wrap: for a = 5 and b = 0xFFFFFFF0 the difference is
// 21, so a is after b although it is the smaller number. The answer holds while the two are less
// than 2^31 apart.
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

}  // namespace

// Runs on the stack thread that delivered the SYN: admission (or refusal, with its reset
// and count) happens here, before any thread starts, so a SYN flood costs no thread.
void socketGateway::forwardTCP(std::shared_ptr<netstack::Forwarder::Request> request) {
  const netstack::TupleKey key = request->ID();
  std::optional<Target> target = endpointTarget(key.local, key.local_port);
  // A destination without a target or one the policy refuses ends the request here, before a flow
  // entry or a reservation exists.
  if (!target || !config_.Policy->Allow(target->addr.is_v4() ? "tcp4" : "tcp6", *target)) {
    request->Complete(true);
    return;
  }
  const FlowID id{6, key.remote_port, *target};
  auto [oldEndpoint, synSeq, reuse] = request->TimeWaitReuse();
  if (!reuse || !oldEndpoint) {
    startTCP(request, id, nullptr);
    return;
  }
  // Taking over a flow in TIME-WAIT may wait for its end: that wait gets a thread, but
  // only within the pending limit.
  {
    std::lock_guard lock(mu_);
    if (!closing_ && pending_ < config_.Limits.PendingTCP) {
      // Counted under the same lock that checks closing_, and before the thread starts, so the
      // worker is registered by the time the lock is released.
      workers_.Add();
      std::thread([this, request, id, old = oldEndpoint, syn = uint32_t(synSeq)] {
        auto [held, ok] = holdReusedTCP(id, old);
        if (ok) {
          startTCP(request, id, held, syn);
        } else {
          request->Complete(true);
        }
        workers_.Done();
      }).detach();
      return;
    }
  }
  counts_.quota++;
  request->Complete(true);
}

// Admits the flow and starts its thread, or refuses the request. previous is the flow held by
// holdReusedTCP, or null. Each refusal drops that hold again; on success the hold passes to the
// new flow and finishTCPReuseLocked ends it.
void socketGateway::startTCP(const std::shared_ptr<netstack::Forwarder::Request>& request, const FlowID& id,
                             std::shared_ptr<tcpFlow> previous, std::optional<uint32_t> reusedSYN) {
  auto flow = std::make_shared<tcpFlow>();
  flow->id = id;
  flow->peerMTU = config_.MTU;
  flow->deadline = steady_clock::now() + std::chrono::nanoseconds(config_.Limits.DialTimeout);
  flow->reusePrevious = previous;
  {
    std::unique_lock lock(mu_);
    if (windows_ && !takeWindowSYNLocked(*flow, reusedSYN, steady_clock::now())) {
      // Unlocked first because releaseReuseHold takes mu_ itself.
      lock.unlock();
      request->Complete(true);
      releaseReuseHold(previous);
      return;
    }
    if (admitTCPLocked(id, *flow)) {
      // The new flow replaces the previous one in tcps_ under the same id, but both stay charged
      // until the reuse settles. reuseCount_ stands for the one that is no longer in the map.
      if (previous) reuseCount_++;
      selectTCPProfileLocked(*flow);
      tcps_[id] = flow;
      pending_++;
      if (diag_) {
        flow->pumps = std::make_unique<tcpPumpDiagnostics>(started_);
        recordResourcePeaksLocked();
      }
      workers_.Add();
      lock.unlock();
      std::thread([this, request, flow] {
        // done is closed after tcp has returned, so whoever waits on it in holdReusedTCP finds
        // both pumps joined.
        tcp(request, flow);
        flow->done->Close();
        workers_.Done();
      }).detach();
      return;
    }
  }
  counts_.quota++;
  request->Complete(true);
  releaseReuseHold(previous);
}

// Checks run from the cheapest state to the memory reservation, which comes last so that no
// earlier refusal has anything to give back. The caller must hold mu_ and put the flow into tcps_
// before releasing it, or the counts checked here would no longer hold.
bool socketGateway::admitTCPLocked(const FlowID& id, tcpFlow& flow) {
  using A = AdmissionDiagnostics;
  if (closing_) return refuseFlow(&A::TCPClosing);
  auto it = tcps_.find(id);
  // An existing entry is a duplicate unless it is the very flow being replaced and its hold is
  // still in place.
  if (it != tcps_.end() && !(it->second == flow.reusePrevious && it->second->reuseHeld)) {
    return refuseFlow(&A::TCPDuplicate);
  }
  // With a limit of 100, 97 entries and 3 reuses in progress already refuse the next flow, since
  // each reuse keeps a replaced flow charged outside the map.
  if (int64_t(tcps_.size()) + reuseCount_ >= config_.Limits.TCPFlows) return refuseFlow(&A::TCPFlowLimit);
  if (pending_ >= config_.Limits.PendingTCP) return refuseFlow(&A::TCPPendingLimit);
  if (!rate_.allow(steady_clock::now(), config_.Limits)) return refuseFlow(&A::TCPRateLimit);
  return reserveTCPBaseLocked(flow) || refuseFlow(&A::TCPMemory);
}

// Marks the old flow as held, waits for its thread to end, then checks again that nothing changed.
// A result of null and true is a success too: the old endpoint has no flow entry left, and there
// is nothing to hold.
std::pair<std::shared_ptr<tcpFlow>, bool> socketGateway::holdReusedTCP(const FlowID& id,
                                                                      const std::shared_ptr<Endpoint>& previous) {
  TCPState state = previous->State();
  // In any other state the old connection is still in use and cannot be replaced.
  if (state != TCPState::kTimeWait && state != TCPState::kClose) return {nullptr, false};
  std::shared_ptr<tcpFlow> entry;
  std::shared_ptr<doneSignal> done;
  {
    std::lock_guard lock(mu_);
    auto it = tcps_.find(id);
    if (it != tcps_.end()) {
      if (it->second->ep != previous || it->second->reuseHeld) return {nullptr, false};
      entry = it->second;
      // While this is set, reapTCP and removeTCP leave the entry in the map and its reservation is
      // not released, so the flow can still be put back if the reuse fails.
      entry->reuseHeld = true;
      done = entry->done;
    }
  }
  if (entry) {
    Ctx wait = Context::WithTimeout(ctx_, std::chrono::nanoseconds(config_.Limits.DialTimeout));
    // mu_ is not held during the wait, because the old flow's thread needs it to finish.
    bool ended = done->Wait(wait);
    wait->Cancel();
    if (!ended) {
      releaseReuseHold(entry);
      return {nullptr, false};
    }
  }
  std::lock_guard lock(mu_);
  auto it = tcps_.find(id);
  // The map may have changed during the wait. With a held entry the same flow must still be there;
  // without one, the id must still be free.
  bool same = entry ? it != tcps_.end() && it->second == entry : it == tcps_.end();
  if (closing_ || ctx_->Done() || !same) {
    // Cleared directly, since mu_ is already held and releaseReuseHold would lock it again.
    if (entry) entry->reuseHeld = false;
    return {nullptr, false};
  }
  return {entry, true};
}

void socketGateway::releaseReuseHold(const std::shared_ptr<tcpFlow>& flow) {
  if (!flow) return;
  std::lock_guard lock(mu_);
  flow->reuseHeld = false;
}

// Carries one flow from handshake to teardown on its own thread: it creates and commits the
// endpoint, dials the target, runs a pump for each direction and then waits for both results. Up
// to the commit a failure completes the request with a refusal; after it, the client side is ended
// by aborting the endpoint.
void socketGateway::tcp(std::shared_ptr<netstack::Forwarder::Request> request, std::shared_ptr<tcpFlow> flow) {
  Result<std::shared_ptr<Endpoint>> created = request->CreateEndpoint();
  std::shared_ptr<Endpoint> ep = created.ok() ? *created : nullptr;
  std::chrono::nanoseconds initialRTT{0};
  int64_t receiveBytes = 0;
  if (ep && !configureTCPEndpoint(*flow, *ep, initialRTT, receiveBytes)) {
    ep->Abort();
    ep = nullptr;
  }
  // The timeouts counted so far become the baseline for progress, so those of the handshake are
  // not taken for a later stall.
  uint64_t timeouts = ep ? ep->Stats().timeouts : 0;
  if (!commitTCPEndpoint(flow, ep, timeouts, initialRTT, receiveBytes)) {
    request->Complete(true);
    if (ep) ep->Abort();
    return;
  }
  request->Complete(false);
  auto stream = std::make_shared<endpointConn>(ep, *link_, [this] { drainOutput(); });
  // A connection that cannot be registered ends the flow before any dialling.
  if (!track(stream)) {
    ep->Abort();
    removeTCP(flow);
    return;
  }
  Ctx flowCtx = Context::WithCancel(ctx_);
  const Target& target = flow->id.target;
  Result<std::shared_ptr<NativeConn>> dialled = dial(flowCtx, target.addr.is_v4() ? "tcp4" : "tcp6", target);
  if (!dialled.ok()) {
    ep->Abort();
    removeTCP(flow);
    flowCtx->Cancel();
    untrack(stream);
    return;
  }
  std::shared_ptr<NativeConn> native = *dialled;
  {
    std::lock_guard lock(mu_);
    flow->native = native;
  }
  pumpResults results;
  pumpStop halt;
  std::thread toClient([&] { results.Put(pumpTCP(flowCtx, *flow, *stream, *native, true, halt)); });
  std::thread toTarget([&] { results.Put(pumpTCP(flowCtx, *flow, *native, *stream, false, halt)); });
  Error first = results.Take();
  if (first) {
    // Cancelling and closing both sides wakes the other pump, whether it is reading, writing or
    // waiting for the pacer. Without that, the second Take could block until a deadline.
    flowCtx->Cancel();
    stream->Close();
    native->Close();
  } else {
    auto stall = steady_clock::now() + std::chrono::nanoseconds(config_.Limits.TCPStall);
    // The deadline is stored before the flag, so a pump that sees stopped also finds the deadline
    // to go with it.
    halt.stallDeadline = stall;
    halt.stopped = true;
    // One direction ended cleanly, so the other may go on, but a read already blocked under the
    // idle limit now gets the shorter stall deadline.
    stream->SetReadDeadline(stall);
    native->SetReadDeadline(stall);
  }
  Error second = results.Take();
  toClient.join();
  toTarget.join();
  sampleEndpoints();
  if (first || second || ctx_->Done()) {
    ep->Abort();
    removeTCP(flow);
  } else {
    // After two clean ends the endpoint still has its closing exchange to run. The entry stays in
    // tcps_ with proxyDone set, and reapTCP removes it when the endpoint has closed or this
    // deadline passes.
    ep->Close();
    std::lock_guard lock(mu_);
    flow->proxyDone = true;
    flow->deadline = steady_clock::now() + std::chrono::nanoseconds(config_.Limits.TCPStall);
  }
  flowCtx->Cancel();
  untrack(native);
  untrack(stream);
}

bool socketGateway::commitTCPEndpoint(const std::shared_ptr<tcpFlow>& flow, std::shared_ptr<Endpoint> ep,
                                      uint64_t timeouts, std::chrono::nanoseconds initialRTT,
                                      int64_t receiveBytes) {
  std::lock_guard lock(mu_);
  // creating marks that this flow is counted in pending_; clearing it with the decrement keeps
  // releaseTCPReservationLocked from counting down twice.
  if (flow->creating) {
    flow->creating = false;
    pending_--;
  }
  auto it = tcps_.find(flow->id);
  const bool ours = it != tcps_.end() && it->second == flow;
  if (!ep || !ours || flow->reserved == 0 || closing_ || ctx_->Done()) {
    finishTCPReuseLocked(flow, false);
    // Looked up again because finishTCPReuseLocked may have put the previous flow back under this
    // id, and that entry must not be erased.
    it = tcps_.find(flow->id);
    if (it != tcps_.end() && it->second == flow) tcps_.erase(it);
    releaseTCPReservationLocked(*flow);
    return false;
  }
  finishTCPReuseLocked(flow, true);
  flow->ep = std::move(ep);
  flow->progressTimeouts = timeouts;
  if (windows_) {
    flow->windowInitialRTT = initialRTT;
    flow->receiveBytes = receiveBytes;
    if (initialRTT.count() > 0) flow->windowMinRTT = clampedRTT(initialRTT, flow->windowMinRTT);
  }
  return true;
}

// Settles a reuse once: the pointer is moved out of the flow, so a second call returns at the null
// test. A failed reuse restores the old flow if it is still in TIME-WAIT; otherwise its
// reservation is released. Needs mu_.
void socketGateway::finishTCPReuseLocked(const std::shared_ptr<tcpFlow>& flow, bool committed) {
  std::shared_ptr<tcpFlow> previous = std::move(flow->reusePrevious);
  if (!previous) return;
  flow->reusePrevious = nullptr;
  reuseCount_--;
  // Must come before the release below, which does nothing for a held flow.
  previous->reuseHeld = false;
  auto it = tcps_.find(flow->id);
  if (!committed && !closing_ && !ctx_->Done() && it != tcps_.end() && it->second == flow && previous->ep &&
      previous->ep->State() == TCPState::kTimeWait) {
    it->second = previous;
    return;
  }
  releaseTCPReservationLocked(*previous);
}

// Copies from src to dst until the source ends, an error occurs or a deadline passes. A clean end
// of the source returns no error, and tcp then lets the other direction go on. The buffer is owned
// by this call, while flow and halt are shared with the other pump.
Error socketGateway::pumpTCP(const Ctx& ctx, tcpFlow& flow, NativeConn& dst, NativeConn& src, bool towardClient,
                             pumpStop& halt) {
  const bool paced = towardClient && pacer_;
  // With local diagnostics: this direction's record (a null test per call without).
  tcpPumpDirection* diag =
      flow.pumps ? (towardClient ? &flow.pumps->nativeToVirtual : &flow.pumps->virtualToNative) : nullptr;
  auto end = [diag](TCPPumpPhase phase, Error err) {
    if (diag) diag->finish(phase, err);
    return err;
  };
  // Busy flows read and write in blocks of up to a quarter MiB (a paced direction in
  // blocks the pacer grants at once); the buffers never take the room of one more
  // flow's base.
  tcpPumpBuffer buffer(config_.Budget, kTCPBase, kPumpBufferStart,
                       paced ? size_t(kMaxPacedWrite) : kPumpBufferCeiling);
  pumpDeadline readBy, writeBy;
  const auto setRead = [&src](steady_clock::time_point t) { src.SetReadDeadline(t); };
  const auto setWrite = [&dst](steady_clock::time_point t) { dst.SetWriteDeadline(t); };
  const std::chrono::nanoseconds stall(config_.Limits.TCPStall);
  for (;;) {
    if (ctx->Done()) return end(kPumpReading, ctx->Err());
    const bool stopped = halt.stopped;
    // With the other direction still running a silent source may last for the idle limit; once
    // that has ended, the stall limit applies.
    const std::chrono::nanoseconds limit = stopped ? stall : std::chrono::nanoseconds(config_.Limits.TCPIdle);
    const steady_clock::time_point due = steady_clock::now() + limit;
    readBy.arm(due, limit, setRead);
    auto started = pumpBegin(diag, kPumpReading);
    Result<size_t> n = src.Read(buffer.space());
    while (!n.ok() && pumpDeadline::isTimeout(n.error()) && !ctx->Done()) {
      // The deadline armed may precede this read's own; once the other direction has
      // ended during the read, the stall deadline it set applies instead.
      const steady_clock::time_point own = !stopped && halt.stopped ? halt.stallDeadline.load() : due;
      // A timeout counts only when this read's own deadline has passed. Otherwise the deadline is
      // armed afresh and the read repeated.
      if (steady_clock::now() >= own) break;
      readBy.forget();
      readBy.arm(own, limit, setRead);
      n = src.Read(buffer.space());
    }
    if (diag) diag->readReturned(started, n.ok() ? int64_t(*n) : 0, n.ok() ? Error() : n.error());
    if (!n.ok()) {
      if (!n.error().Is(kErrEndOfStream)) return end(kPumpReading, n.error());
      // Passes the end of the stream on as a half-close, so the opposite direction can still
      // deliver data. A destination without HalfCloser stays as it is.
      if (auto* half = dynamic_cast<HalfCloser*>(&dst)) half->CloseWrite();
      return end(kPumpReading, Error());
    }
    writeBy.arm(steady_clock::now() + stall, stall, setWrite);
    std::span<const uint8_t> rest = buffer.space().first(*n);
    while (!rest.empty()) {
      if (paced) {
        started = pumpBegin(diag, kPumpPacing);
        Ctx pace = Context::WithTimeout(ctx, std::chrono::nanoseconds(config_.Limits.TCPStall));
        // The block fits the pacer's limit because the buffer of a paced direction is capped at
        // kMaxPacedWrite; a larger request would be rejected and end the flow.
        Error e = pacer_->wait(pace, int64_t(rest.size()));
        pace->Cancel();
        if (diag) diag->paceReturned(started);
        if (e) return end(kPumpPacing, e);
      }
      if (towardClient) flow.windowSendPending = int64_t(rest.size());
      started = pumpBegin(diag, kPumpWriting);
      Result<size_t> w = dst.Write(rest);
      if (towardClient) flow.windowSendPending = 0;
      if (diag) {
        const int64_t written = w.ok() ? int64_t(*w) : 0;
        diag->writeReturned(started, written, int64_t(rest.size()) - written, w.ok() ? Error() : w.error());
        if (diag_) diag_->recordWrite(towardClient, written, int64_t(rest.size()), steady_clock::now() - started, !w.ok());
      }
      if (!w.ok()) return end(kPumpWriting, w.error());
      // A write that accepts nothing and reports no error would otherwise repeat this loop
      // forever.
      if (*w == 0) return end(kPumpWriting, kErrShortWrite);
      if (windows_) (towardClient ? flow.windowSendProgress : flow.windowReceiveProgress) += *w;
      rest = rest.subspan(*w);
    }
    // Called after the block is written, because rest points into the buffer until then.
    buffer.readReturned(*n);
  }
}

void socketGateway::removeTCP(const std::shared_ptr<tcpFlow>& flow) {
  std::lock_guard lock(mu_);
  auto it = tcps_.find(flow->id);
  // The entry may by now belong to another flow with the same id, so the pointer is compared
  // before erasing.
  if (it != tcps_.end() && it->second == flow && !flow->reuseHeld) tcps_.erase(it);
  releaseTCPReservationLocked(*flow);
}

// Gives back what the flow has reserved, at most once: reserved is zero afterwards and a later
// call returns early. A held flow keeps its charge. Needs mu_.
void socketGateway::releaseTCPReservationLocked(tcpFlow& flow) {
  if (flow.reuseHeld) return;
  if (flow.creating) {
    flow.creating = false;
    pending_--;
  }
  if (flow.windowConfiguring) {
    // The window tuner is applying new sizes; it releases the flow when it is done.
    flow.windowReleasePending = true;
    return;
  }
  if (flow.reserved == 0) return;
  if (flow.basePooled) {
    // The base goes back to the pool; only what lies above it (if anything) to the budget.
    if (!flow.retired && flow.reserved > kTCPBase) config_.Budget->Release(flow.reserved - kTCPBase);
    if (windows_) windows_->freeSlots++;
    flow.basePooled = false;
  } else {
    config_.Budget->Release(flow.reserved);
  }
  flow.reserved = 0;
}

// Finds endpoints through the stack and not through the flow, since a flow still in its handshake
// has no ep yet. The stack's local side is the target the client dialled, and its remote side is
// the client.
void socketGateway::abortFlowEndpoints(const FlowID& id) {
  const Address& client = id.target.addr.is_v4() ? config_.ClientIP : *config_.ClientIPv6;
  for (const auto& e : stack_->RegisteredEndpoints()) {
    if (e.kind != netstack::EndpointKind::kTCP) continue;
    const netstack::TupleKey& k = e.id;
    if (k.local_port == id.target.port && k.remote_port == id.ClientPort && k.local == id.target.addr &&
        k.remote == client) {
      e.endpoint->Abort();
    }
  }
}

// Decides under mu_ and collects the endpoint calls in lists, which run after the lock is
// released. Flows held for a reuse are skipped.
void socketGateway::reapTCP(TimePoint now) {
  std::vector<FlowID> stuck;
  std::vector<std::shared_ptr<Endpoint>> expired;
  std::vector<std::pair<std::shared_ptr<Endpoint>, uint32_t>> fallbacks;
  std::vector<pmtuAction> actions;
  {
    std::lock_guard lock(mu_);
    for (auto it = tcps_.begin(); it != tcps_.end();) {
      tcpFlow& f = *it->second;
      if (f.reuseHeld) {
        ++it;
        continue;
      }
      // The handshake or its setup outlasted the dial timeout. The entry stays for now; the flow's
      // own thread removes it in commitTCPEndpoint when creation fails.
      if (!f.ep && now >= f.deadline) stuck.push_back(f.id);
      if (auto fallback = immediatePMTUFallbackLocked(f)) fallbacks.push_back(std::move(*fallback));
      if (auto action = planTCPPMTULocked(it->second, now)) actions.push_back(std::move(*action));
      if (f.proxyDone && f.ep) {
        TCPState state = f.ep->State();
        if (state == TCPState::kClose || state == TCPState::kError || now >= f.deadline) {
          if (state != TCPState::kClose && state != TCPState::kError) expired.push_back(f.ep);
          // Keeps the flow alive past the erase, since the map may hold the last reference and the
          // release still needs it.
          std::shared_ptr<tcpFlow> keep = it->second;
          it = tcps_.erase(it);
          releaseTCPReservationLocked(*keep);
          continue;
        }
        if (state == TCPState::kTimeWait && !f.retired && !f.windowConfiguring) {
          // A pooled flow keeps its slot until it is released, so its base stays charged.
          config_.Budget->Release(f.reserved - (f.basePooled ? kTCPBase : kTCPRetired));
          f.reserved = kTCPRetired;
          f.retired = true;
        }
      }
      ++it;
    }
  }
  for (const auto& [ep, mtu] : fallbacks) ep->OnPathMTU(mtu);
  for (const pmtuAction& action : actions) runPMTUAction(action);
  for (const FlowID& id : stuck) abortFlowEndpoints(id);
  for (const auto& ep : expired) ep->Abort();
}

void socketGateway::recordTCPPacket(const FlowID& id, const parsedPacket& p) {
  Bytes t = p.payload;
  // The upper four bits of byte 12 give the header length in 32-bit words: 0x80 means 32 bytes, so
  // a segment of 1,480 bytes carries 1,448 of payload.
  if (t.size() < 20 || t.size() < size_t(t[12] >> 4) * 4) return;
  size_t payload = t.size() - size_t(t[12] >> 4) * 4;
  uint8_t flags = t[13];
  // SYN and FIN each take one sequence number. A bare ACK takes none and is not recorded.
  uint32_t consumed = uint32_t(payload) + ((flags & netstack::kSYN) ? 1 : 0) + ((flags & netstack::kFIN) ? 1 : 0);
  if (consumed == 0) return;
  uint32_t seq = uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
  uint32_t end = seq + consumed;
  std::lock_guard lock(mu_);
  auto it = tcps_.find(id);
  if (it == tcps_.end()) return;
  tcpFlow& f = *it->second;
  if (!f.sequenceKnown) {
    f.sequenceKnown = true;
    f.acknowledged = f.sentHigh = seq;
  }
  // A retransmission ends at or below sentHigh and leaves it unchanged.
  if (after(end, f.sentHigh)) f.sentHigh = end;
  size_t floor = id.target.addr.is_v4() ? 576 : 1280;
  if (p.raw.size() > floor && payload > 0) f.largeUnacked = true;
  // A ring of the last 16 segments: the 17th record overwrites the first.
  f.sent[size_t(f.next % 16)] = sentSequence{seq, end, steady_clock::now()};
  f.next++;
}

void socketGateway::recordTCPAck(const FlowID& id, const parsedPacket& p) {
  Bytes t = p.payload;
  if (t.size() < 20 || !(t[13] & netstack::kACK)) return;
  uint32_t ack = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
  std::lock_guard lock(mu_);
  auto it = tcps_.find(id);
  if (it == tcps_.end() || !it->second->sequenceKnown) return;
  tcpFlow& f = *it->second;
  // Accepts only an acknowledgement that advances and does not exceed what was sent. With
  // acknowledged at 1000 and sentHigh at 3000, 1000 is a duplicate, 3000 is taken and 3001 is
  // ignored.
  if (after(ack, f.acknowledged) && !after(ack, f.sentHigh)) {
    f.acknowledged = ack;
    // largeUnacked does not say which segment was large, so it is cleared only when everything
    // sent is acknowledged.
    if (ack == f.sentHigh) f.largeUnacked = false;
    // Each advance resets the baseline, so timeouts counted beyond it came after the last
    // progress.
    if (f.ep) f.progressTimeouts = f.ep->Timeouts();
  }
}

}  // namespace velora::packetgateway
