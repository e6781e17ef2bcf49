/*
 * Takes a diagnostic snapshot of the most recently admitted TCP flows in three steps. Under `mu_`
 * it picks candidates and copies the shared pointers that keep them alive, then it releases the
 * lock to query endpoints, pumps and native connections. It takes `mu_` again to drop flows that
 * changed meanwhile and to add the gateway's own bookkeeping. Endpoint values in a record are
 * therefore slightly older than the fields copied from the flow.
 */
#include "ternwick/packetgateway/tcp_flow_inspection.h"

#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

using std::chrono::steady_clock;

namespace {

struct inspected {
  std::shared_ptr<tcpFlow> flow;
  std::shared_ptr<netstack::Endpoint> ep;
  std::shared_ptr<NativeConn> native;
  TCPFlowDiagnostics record;
  TCPPumpDiagnostics pumpsAfter;  // taken after the queries
};

}  // namespace

// An inspection already under way keeps the copy of the hook it took, so a replacement applies
// from the next one; an empty hook turns the extra reading off.
void socketGateway::SetNativeTCPInspectHook(NativeTCPInspectHook hook) {
  std::lock_guard lock(mu_);
  nativeInspect_ = std::move(hook);
}

std::vector<TCPFlowDiagnostics> socketGateway::InspectTCPFlows() {
  if (!config_.LocalDiagnostics || !windows_) return {};
  std::vector<inspected> kept;
  NativeTCPInspectHook hook;
  {
    std::lock_guard lock(mu_);
    hook = nativeInspect_;
    for (const auto& [id, f] : tcps_) {
      if (!f->ep || f->reserved == 0 || f->retired) continue;
      // Once eight are held, a newcomer must beat the lowest ordinal: with 3 to 10 kept, 11 evicts
      // 3, while 2 is skipped. The map's order thus doesn't affect which flows are chosen.
      if (kept.size() == kInspectedTCPFlows) {
        auto smallest = std::min_element(kept.begin(), kept.end(), [](const inspected& a, const inspected& b) {
          return a.flow->windowOrdinal < b.flow->windowOrdinal;
        });
        if (smallest->flow->windowOrdinal >= f->windowOrdinal) continue;
        kept.erase(smallest);
      }
      // `native` is null here if the connection is already gone; the flow is still reported,
      // without native data.
      kept.push_back({f, f->ep, f->native.lock(), {}, {}});
    }
  }
  for (inspected& k : kept) {
    TCPFlowDiagnostics& r = k.record;
    const auto start = steady_clock::now();
    r.ElapsedNanos = sinceStart(start);
    r.SendBufferBytes = k.ep->SendBufferSize();
    r.ReceiveBufferBytes = k.ep->ReceiveBufferSize();
    r.SendQueueBytes = k.ep->SendQueueSize();
    r.SendQueueKnown = true;
    r.Pumps = snapshotPumps(k.flow->pumps.get());
    // Stands unless the connection's own reader or the hook overwrites it.
    r.NativeSocket.SocketError = NativeSocketError::kUnsupported;
    if (auto* reader = dynamic_cast<NativeTCPReaderInspector*>(k.native.get())) {
      r.NativeSocket = reader->NativeTCPReaderSnapshot();
      r.NativeSocketAttached = true;
    }
    if (k.native && hook) {
      hook(*k.native, r);
      r.NativeSocketAttached = true;
    }
    r.SenderQueue = k.ep->SnapshotSendQueue();
    r.SenderQueueKnown = true;
    const netstack::TCPInfo info = k.ep->Info();
    r.TCPInfoKnown = true;
    r.SRTTNanos = info.rtt.count();
    r.RTTVarNanos = info.rttvar.count();
    r.RTONanos = info.rto.count();
    r.State = uint32_t(info.state);
    r.CongestionState = uint32_t(info.ca_state);
    r.CongestionWindowPackets = info.cwnd;
    r.SlowStartThresholdPackets = info.ssthresh;
    const netstack::TCPStats stats = k.ep->Stats();
    r.StatsKnown = true;
    r.Retransmits = stats.retransmits;
    r.Timeouts = stats.timeouts;
    r.QueryDurationNanos = (steady_clock::now() - start).count();
    // Together with `r.Pumps` this brackets the queries, giving the wait classification a view
    // from either side of them.
    k.pumpsAfter = snapshotPumps(k.flow->pumps.get());
  }
  std::vector<TCPFlowDiagnostics> out;
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    for (inspected& k : kept) {
      const tcpFlow& f = *k.flow;
      auto it = tcps_.find(f.id);
      // A flow that ended while it was being looked at is left out.
      if (it == tcps_.end() || it->second != k.flow || f.ep != k.ep || f.reserved == 0) continue;
      TCPFlowDiagnostics& r = k.record;
      r.Ordinal = f.windowOrdinal;
      r.ClientPort = f.id.ClientPort;
      r.TargetPort = f.id.target.port;
      r.PeerMTU = f.peerMTU;
      r.ProxyDone = f.proxyDone;
      r.Retired = f.retired;
      r.SequenceKnown = f.sequenceKnown;
      r.SentSequenceHigh = f.sentHigh;
      r.AcknowledgedSequence = f.acknowledged;
      r.SentCopyBytes = f.windowSendProgress;
      r.ReceivedCopyBytes = f.windowReceiveProgress;
      r.InitialRTTNanos = f.windowInitialRTT.count();
      r.MinimumRTTNanos = f.windowMinRTT.count();
      if (k.native) {
        // The map is keyed by raw address, which can't be reused while `k.native` holds the
        // connection.
        auto reserved = nativeReceiveReservations_.find(k.native.get());
        if (reserved != nativeReceiveReservations_.end()) r.NativeReceiveReservedBytes = reserved->second;
      }
      r.LastWindowDecision = f.windowDecision;
      if (f.pmtu) r.PMTU = f.pmtu->d;
      if (!k.flow->waitHistory) k.flow->waitHistory = std::make_unique<tcpWaitHistory>();
      // Runs last because it reads the filled record, and under `mu_` because the history persists
      // in the flow across inspections.
      r.Wait = k.flow->waitHistory->observe(std::chrono::nanoseconds(r.QueryDurationNanos), r, k.pumpsAfter);
      out.push_back(r);
    }
  }
  // Evictions append newcomers at the end, so `kept` isn't necessarily in ordinal order.
  std::sort(out.begin(), out.end(),
            [](const TCPFlowDiagnostics& a, const TCPFlowDiagnostics& b) { return a.Ordinal < b.Ordinal; });
  return out;
}

}  // namespace velora::packetgateway
