// Path-MTU fallback with a resource profile: when a flow's large segments go
// unacknowledged through two retransmission timeouts, one segment cut to the floor MTU
// is sent as a probe; only when exactly that probe is acknowledged is the flow capped to
// the floor, and the cap is lifted again after 30 seconds on an idle connection.
#include "ternwick/netstack/seqnum.h"
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {

namespace {

constexpr uint64_t kMaxProbes = 8;
constexpr auto kProbeSpacing = std::chrono::seconds(2);
constexpr auto kProbeWait = std::chrono::seconds(4);
constexpr auto kCapTime = std::chrono::seconds(30);


}  // namespace

std::optional<pmtuAction> socketGateway::planTCPPMTULocked(const std::shared_ptr<tcpFlow>& flowPtr, TimePoint now) {
  tcpFlow& flow = *flowPtr;
  if (!flow.ep || flow.retired || config_.ResourceProfile == 0) return std::nullopt;
  if (!flow.pmtu) {
    flow.pmtu = std::make_unique<tcpPMTUState>();
    flow.pmtu->d.OriginalMTU = flow.pmtu->d.CurrentMTU = flow.peerMTU;
  }
  tcpPMTUState& st = *flow.pmtu;
  TCPPMTUDecision& d = st.d;
  // Without a send-pressure observation the outer transport reports no loss.
  d.OuterGuard = 0;
  d.OuterKnown = false;
  const uint32_t floor = flow.id.target.addr.is_v4() ? 576 : 1280;
  auto action = [&](pmtuAction::Kind kind) {
    return pmtuAction{kind, flowPtr, flow.ep, &st, floor, now};
  };
  switch (d.Phase) {
    case 1:
      return std::nullopt;
    case 3:
      if (now < st.restoreAfter) return std::nullopt;
      d.Reason = 5;
      return action(pmtuAction::kRestore);
    case 2:
      if (netstack::SeqGT(flow.acknowledged, d.ProbeEnd) || now - st.lastProbe > kProbeWait) {
        d.Phase = 0;
        d.Reason = 3;
        d.Inconclusive++;
        return std::nullopt;
      }
      if (flow.acknowledged == d.ProbeEnd) {
        d.ProbeACKs++;
        d.Phase = 1;
        d.Reason = 4;
        return action(pmtuAction::kCap);
      }
      return std::nullopt;
    default:
      break;
  }
  const bool detected = flow.largeUnacked && floor < flow.peerMTU && int32_t(flow.sentHigh - flow.acknowledged) > 0 &&
                        flow.ep->Stats().timeouts >= flow.progressTimeouts + 2;
  if (!detected) return std::nullopt;
  if (d.Probes >= kMaxProbes) {
    d.Reason = 7;
    return std::nullopt;
  }
  if (d.Probes != 0 && now - st.lastProbe < kProbeSpacing) return std::nullopt;
  d.Phase = 1;
  d.Reason = 0;
  d.Probes++;
  st.lastProbe = now;
  return action(pmtuAction::kProbe);
}

void socketGateway::runPMTUAction(const pmtuAction& a) {
  netstack::LocalPMTUProbeResult probe;
  bool capped = false;
  std::pair<uint32_t, bool> restored{0, false};
  switch (a.kind) {
    case pmtuAction::kProbe: probe = a.ep->LocalPMTUProbe(a.floor); break;
    case pmtuAction::kCap: capped = a.ep->SetLocalPMTUCap(a.floor); break;
    case pmtuAction::kRestore:
      restored = a.ep->RestoreLocalPMTUCap();
      if (!restored.second) return;  // kept; the next tick tries again
      break;
  }
  const uint64_t timeouts = a.kind == pmtuAction::kRestore ? a.ep->Stats().timeouts : 0;
  std::lock_guard lock(mu_);
  auto it = tcps_.find(a.flow->id);
  if (it == tcps_.end() || it->second != a.flow || a.flow->pmtu.get() != a.state) return;
  tcpFlow& f = *a.flow;
  TCPPMTUDecision& d = a.state->d;
  switch (a.kind) {
    case pmtuAction::kProbe:
      if (probe.sent && netstack::SeqGT(probe.end, probe.first)) {
        d.ProbeFirst = probe.first;
        d.ProbeEnd = probe.end;
        d.Phase = 2;
      } else {
        d.Phase = 0;
        d.Reason = 2;
      }
      break;
    case pmtuAction::kCap:
      if (capped) {
        f.peerMTU = d.CurrentMTU = a.floor;
        d.Phase = 3;
        d.TemporaryCaps++;
        a.state->restoreAfter = a.planned + kCapTime;
        counts_.pmtuFallback++;
      } else {
        d.Phase = 0;
        d.Reason = 2;
      }
      break;
    case pmtuAction::kRestore:
      f.peerMTU = d.CurrentMTU = std::min(restored.first, d.OriginalMTU);
      d.Phase = 0;
      d.Reason = 6;
      d.Restores++;
      f.progressTimeouts = timeouts;
      break;
  }
}

}  // namespace velora::packetgateway
