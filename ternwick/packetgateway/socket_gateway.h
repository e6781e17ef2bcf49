// socketGateway: the gateway object behind New. Its operations are spread over files by
// concern: gateway.cc (construction, output, reap, registry, Snapshot, Close),
// gateway_input.cc (Inject), icmp.cc, tcp_flow.cc, tcp_send_setup.cc, tcp_pmtu_fallback.cc, udp_flow.cc and
// tuning_hooks.cc
// (window, pacing, path-MTU fallback and diagnostics hooks, all inactive in the default
// profiles).
//
// Locks: ingress (Inject, Close) before mu; outputMu (draining the stack's output) before
// mu; mu before the budget lock. mu is never held while calling publish, dialling,
// closing or creating endpoints, or waiting for threads; the stack's inbound path never
// takes mu, so injectStack may run under it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"
#include "ternwick/packetgateway/gateway.h"
#include "ternwick/packetgateway/ip_packet.h"
#include "ternwick/packetgateway/native_receive_buffer.h"
#include "ternwick/packetgateway/pump_deadline.h"
#include "ternwick/packetgateway/reassembler.h"
#include "ternwick/packetgateway/tcp_feed_pacer.h"
#include "ternwick/packetgateway/local_diagnostics.h"
#include "ternwick/packetgateway/tcp_flow_inspection.h"
#include "ternwick/packetgateway/tcp_pump_diagnostics.h"
#include "ternwick/packetgateway/window_allocator.h"

namespace velora::packetgateway {

inline constexpr int64_t kGatewayBase = 524'288;
inline constexpr int64_t kTCPBase = 524'288;
// The part of kGatewayBase that carries the stack's inbound packets before they are
// charged to the session budget.
inline constexpr int64_t kInboundHeadroom = 262'144;
// Emptied buffers of client packets the link keeps for the next batch (out of the
// gateway's base, beside the headroom): about one batch of full-size packets.
inline constexpr size_t kInboundSpareBytes = 65'536;
inline constexpr int64_t kTCPRetired = 16'384;
inline constexpr int64_t kUDPFlowBytes = 98'304;
// The receive buffer asked for each native TCP socket; Linux doubles what is asked (for
// its bookkeeping), and that double is what a flow's reservation has room for beside the
// stack's buffers and the pump buffers.
inline constexpr int64_t kNativeTCPReceiveBuffer = 98'304;
// How long what was sent stays on hand to match an ICMP error that quotes it.
inline constexpr std::chrono::seconds kQuoteAge(30);

// Counts running threads; Wait returns once all have left.
class waitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// Set once by its owner; waiters see it at once.
class doneSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when closed; false when ctx ended first.
  bool Wait(const Ctx& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct sentSequence {
  uint32_t first = 0, last = 0;
  std::chrono::steady_clock::time_point at;
};

// What the stack's SYN-ACK announced to the client for one flow.
struct windowAdvertisement {
  bool known = false;
  uint8_t scale = 0;
  uint16_t initial = 0;
  uint32_t sequence = 0, acknowledgment = 0;
};

struct tcpPMTUState {
  TCPPMTUDecision d;
  std::chrono::steady_clock::time_point lastProbe{}, restoreAfter{};
};

// A probe, cap or restore planned under the lock and run after it is released.
struct pmtuAction {
  enum Kind { kProbe, kCap, kRestore } kind;
  std::shared_ptr<struct tcpFlow> flow;
  std::shared_ptr<netstack::Endpoint> ep;
  tcpPMTUState* state;
  uint32_t floor;
  std::chrono::steady_clock::time_point planned;
};

// A client SYN let into the stack and not yet admitted.
struct windowSYN {
  uint32_t sequence = 0;
  std::chrono::steady_clock::time_point expires;
};

// An RTT sample clamped to 1 ms ... 1 s, folded into the smallest so far (0: none yet).
inline std::chrono::nanoseconds clampedRTT(std::chrono::nanoseconds sample, std::chrono::nanoseconds least) {
  using namespace std::chrono_literals;
  const std::chrono::nanoseconds c = std::clamp<std::chrono::nanoseconds>(sample, 1ms, 1s);
  return least.count() > 0 ? std::min(least, c) : c;
}

struct tcpFlow {
  FlowID id;
  std::shared_ptr<netstack::Endpoint> ep;
  int64_t reserved = kTCPBase;
  bool proxyDone = false;
  bool retired = false;
  std::chrono::steady_clock::time_point deadline;
  std::array<sentSequence, 16> sent{};
  int64_t next = 0;
  uint32_t peerMTU = 0;
  bool sequenceKnown = false;
  bool largeUnacked = false;
  uint32_t acknowledged = 0, sentHigh = 0;
  uint64_t progressTimeouts = 0;
  bool creating = true;
  std::shared_ptr<doneSignal> done = std::make_shared<doneSignal>();
  std::shared_ptr<tcpFlow> reusePrevious;
  bool reuseHeld = false;
  // The send profile chosen at admission and the buffer sizes last set (tcp_send_setup.cc).
  uint8_t sendProfile = 0;
  int64_t sendBytes = 131'072, receiveBytes = 131'072;
  bool autoSend = false;
  bool sendFallback = false;
  // Window tuning with a resource profile (window_tuning.cc, window_advertisement.cc).
  bool basePooled = false;
  uint64_t windowOrdinal = 0;
  bool windowConfiguring = false, windowReleasePending = false, windowFailed = false;
  uint64_t windowLastSend = 0, windowLastReceive = 0;
  std::chrono::nanoseconds windowMinRTT{0}, windowInitialRTT{0};
  std::atomic<uint64_t> windowSendProgress{0}, windowReceiveProgress{0};
  std::atomic<int64_t> windowSendPending{0};
  uint32_t windowPeerSYN = 0;
  bool windowPeerSYNKnown = false;
  windowAdvertisement advertisement;
  std::weak_ptr<NativeConn> native;  // the dialled connection, for inspection
  std::unique_ptr<tcpPMTUState> pmtu;
  // With the send-pressure probe: its controller (remade when the endpoint changes).
  std::unique_ptr<tcpSendPressure> sendPressure;
  TCPWindowDecision windowDecision;  // with local diagnostics
  // With local diagnostics: the pumps' record (made before they start) and the wait
  // history of the flow inspection (under the gateway lock).
  std::unique_ptr<tcpPumpDiagnostics> pumps;
  std::unique_ptr<tcpWaitHistory> waitHistory;
};

struct udpMessage {
  std::vector<uint8_t> payload;
  bool df = false;
  std::vector<uint8_t> quote;
  int64_t cost = 0;
};

struct udpSent {
  uint32_t id = 0;
  std::array<uint8_t, 8> header{};
  std::chrono::steady_clock::time_point at;
};

struct udpFlow {
  FlowID id;
  Ctx ctx;
  std::deque<udpMessage> in;  // at most 2, under the gateway lock
  std::condition_variable_any inReady;
  bool closed = false;
  std::atomic<int64_t> last{0};  // ns since the gateway started
  uint32_t peerMTU = 0;
  std::array<udpSent, 16> sent{};
  int64_t next = 0;
};

struct counters {
  std::atomic<uint64_t> invalid{0}, denied{0}, quota{0}, truncated{0}, udpQueue{0}, icmpSent{0}, icmpRejected{0},
      pmtuFallback{0}, kernelUnknown{0}, profileFallback{0}, headroomFallback{0};
};

class socketGateway : public Gateway,
                      public Inspector,
                      public TCPFlowInspector,
                      public std::enable_shared_from_this<socketGateway> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  socketGateway(Config config, EmitFunc emit, Ctx ctx, std::shared_ptr<netstack::ChannelLink> link,
                int64_t linkReservation);
  ~socketGateway() override;

  Error Inject(std::span<const uint8_t> packet) override;
  Error InjectBatch(std::span<const std::span<const uint8_t>> packets, InjectTally* accepted = nullptr) override;
  Error Close() override;
  packetgateway::Snapshot Snapshot() override;
  std::vector<TCPFlowDiagnostics> InspectTCPFlows() override;  // tcp_flow_inspection.cc
  void SetNativeTCPInspectHook(NativeTCPInspectHook hook) override;

  // ---- construction (gateway.cc) ----
  Error buildStack();
  void start();
  // Undoes a construction that failed after the link was made.
  void unwind();

  // ---- core (gateway.cc) ----
  bool publish(OutputBatch batch);
  Result<std::shared_ptr<NativeConn>> dial(const Ctx& ctx, const std::string& network, const Target& target);
  // `native`: a dialled socket, which holds a place in the host's socket quota.
  bool track(const std::shared_ptr<NativeConn>& conn, bool native = false);
  void untrack(const std::shared_ptr<NativeConn>& conn);
  void recordKernel(const std::shared_ptr<NativeConn>& conn, int64_t receive, int64_t send, bool isTCP);
  // Hands a checked client packet to the stack, or to the batch being collected.
  void injectStack(Bytes packet);
  // Inject's checks and answers, under ingress_.
  Error injectLocked(std::span<const uint8_t> packet);
  static std::optional<Target> endpointTarget(const Address& addr, uint16_t port);
  uint32_t nextID() { return ids_.fetch_add(1) + 1; }
  int64_t sinceStart(TimePoint t) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - started_).count();
  }

  // ---- ICMP (icmp.cc) ----
  void sendICMP(uint8_t type, uint8_t code, uint32_t mtu, const parsedPacket& p);
  Error handleICMP(const parsedPacket& p);

  // ---- TCP (tcp_flow.cc) ----
  void forwardTCP(std::shared_ptr<netstack::Forwarder::Request> request);
  void recordTCPPacket(const FlowID& id, const parsedPacket& p);
  void recordTCPAck(const FlowID& id, const parsedPacket& p);
  void reapTCP(TimePoint now);
  void finishTCPReuseLocked(const std::shared_ptr<tcpFlow>& flow, bool committed);
  void releaseTCPReservationLocked(tcpFlow& flow);
  // The immediate path-MTU fallback (tcp_pmtu_fallback.cc): when the flow's large
  // segments are lost to the path, lowers its peerMTU to the floor and returns the
  // endpoint with the MTU it must be given once the lock is released.
  std::optional<std::pair<std::shared_ptr<netstack::Endpoint>, uint32_t>> immediatePMTUFallbackLocked(tcpFlow& flow);

  // ---- UDP (udp_flow.cc) ----
  Error inputUDP(const FlowID& id, const parsedPacket& p, bool fragmented);
  bool sameUDPQuote(const udpFlow& flow, uint32_t id, Bytes header, TimePoint now) const;
  void sendICMPForUDP(Bytes quote, uint32_t mtu);

  // ---- hooks of the tuning, pacing and diagnostics machinery (tuning_hooks.cc) ----
  bool recordWindowSYN(const FlowID& id, const parsedPacket& p);
  void tuneWindows(TimePoint now);
  void closeWindows();
  void selectTCPProfileLocked(tcpFlow& flow);
  // Gives the new endpoint the flow's buffer sizes; false resets the connection. With the
  // window allocator, `initialRTT` gets the endpoint's smoothed RTT.
  bool configureTCPEndpoint(const tcpFlow& flow, netstack::Endpoint& ep, std::chrono::nanoseconds& initialRTT,
                            int64_t& receiveBytes);
  bool configureTCPSend(const tcpFlow& flow, netstack::Endpoint& ep);
  // With a native receive size configured: reserves it and applies it to a dialled TCP
  // connection (native_receive_buffer.cc); the sizes the kernel took.
  Result<appliedBuffers> configureNativeTCPReceiveBuffer(const std::shared_ptr<NativeConn>& conn);
  void releaseNativeReceiveLocked(const NativeConn* conn);
  // The base reservation of admission: a pooled slot when one is free.
  bool reserveTCPBaseLocked(tcpFlow& flow);
  // Takes the client SYN's sequence number from the pending table (or the reuse report)
  // into the flow; false refuses the connection.
  bool takeWindowSYNLocked(tcpFlow& flow, std::optional<uint32_t> reusedSYN, TimePoint now);
  void clampAdvertisementLocked(uint16_t window, std::span<uint8_t> packet, const parsedPacket& p);
  WindowSnapshot windowSnapshotLocked() const;
  // The send-pressure probe is configured and has what it needs.
  bool sendPressureInForce() const;
  // The TCP output path may rewrite the window field, so it hands over its own bytes.
  bool guardTCPAdvertisement(const FlowID& id, std::span<uint8_t> packet, const parsedPacket& p);
  std::optional<pmtuAction> planTCPPMTULocked(const std::shared_ptr<tcpFlow>& flow, TimePoint now);
  void runPMTUAction(const pmtuAction& action);
  void sampleEndpoints();
  // Raises the resource peaks to the current flow counts (with local diagnostics).
  void recordResourcePeaksLocked();
  // Counts a refused flow's reason (with local diagnostics); gives false.
  bool refuseFlow(uint64_t AdmissionDiagnostics::*reason);

 private:
  friend struct gatewayAccess;
  void output();

 public:
  // Publishes what the stack has queued toward the client (from the output thread, or
  // from the thread that just ran a batch of client packets through the stack).
  void drainOutput();

 private:
  void outputPacket(netstack::Packet packet);
  // Adds a packet to its flow's group of the current drain (outputMu_ held).
  void groupOutput(const FlowID& id, netstack::Packet packet);
  // Hands the drain's groups to Config.OutputEach in one call (outputMu_ held).
  void flushOutputGroups();
  void reap();
  void checkBudget();
  bool admitTCPLocked(const FlowID& id, tcpFlow& flow);
  std::pair<std::shared_ptr<tcpFlow>, bool> holdReusedTCP(const FlowID& id,
                                                         const std::shared_ptr<netstack::Endpoint>& previous);
  void releaseReuseHold(const std::shared_ptr<tcpFlow>& flow);
  // Admits a flow and starts its thread, or refuses the request with a reset.
  void startTCP(const std::shared_ptr<netstack::Forwarder::Request>& request, const FlowID& id,
                std::shared_ptr<tcpFlow> previous, std::optional<uint32_t> reusedSYN = std::nullopt);
  void tcp(std::shared_ptr<netstack::Forwarder::Request> request, std::shared_ptr<tcpFlow> flow);
  bool commitTCPEndpoint(const std::shared_ptr<tcpFlow>& flow, std::shared_ptr<netstack::Endpoint> ep,
                         uint64_t timeouts, std::chrono::nanoseconds initialRTT, int64_t receiveBytes);
  Error pumpTCP(const Ctx& ctx, tcpFlow& flow, NativeConn& dst, NativeConn& src, bool towardClient,
                pumpStop& halt);
  void removeTCP(const std::shared_ptr<tcpFlow>& flow);
  void abortFlowEndpoints(const FlowID& id);
  void udp(std::shared_ptr<udpFlow> flow);
  void receiveUDP(std::shared_ptr<udpFlow> flow, std::shared_ptr<NativeConn> conn);
  void emitUDP(udpFlow& flow, Bytes payload);
  void removeUDP(const std::shared_ptr<udpFlow>& flow);

 public:
  const Config config_;
  const EmitFunc emit_;
  const Ctx ctx_;
  std::shared_ptr<netstack::ChannelLink> link_;
  std::shared_ptr<netstack::Stack> stack_;
  std::shared_ptr<netstack::Forwarder> forwarder_;
  const int64_t linkReservation_;

  std::mutex mu_;
  std::mutex ingress_;
  // Under ingress_: where InjectBatch collects the packets for the stack.
  std::vector<netstack::Packet>* stackBatch_ = nullptr;
  // Under ingress_: buffers the stack gave back, filled again by injectStack.
  std::vector<netstack::Packet> stackSpares_;
  // Taken by whoever drains the stack's output; outputQueued_ is under it.
  std::mutex outputMu_;
  std::vector<netstack::Packet> outputQueued_;
  // Under outputMu_, with Config.OutputEach: the drain's packets by flow; the first
  // outputGroupsUsed_ are in use, the rest keep their lists for the next drain.
  std::vector<OutputBatch> outputGroups_;
  size_t outputGroupsUsed_ = 0;
  bool closing_ = false;
  std::set<std::shared_ptr<NativeConn>> conns_;
  std::set<const NativeConn*> native_;  // the dialled ones among conns_
  waitGroup workers_;
  std::once_flag closeOnce_;
  std::unordered_map<FlowID, std::shared_ptr<tcpFlow>, FlowIDHash> tcps_;
  std::unordered_map<FlowID, std::shared_ptr<udpFlow>, FlowIDHash> udps_;
  int64_t pending_ = 0;
  int64_t reuseCount_ = 0;
  flowRate rate_, icmpRate_;
  reassembler fragments_;
  std::atomic<uint32_t> ids_{0};
  counters counts_;
  TimePoint started_;
  std::unordered_map<const NativeConn*, int64_t> kernelConfigured_;
  int64_t kernelBytes_ = 0, kernelPeak_ = 0;
  int64_t kernelMin_ = 0, kernelMax_ = 0, kernelSendMin_ = 0, kernelSendMax_ = 0;
  int64_t kernelTCPReceiveMin_ = 0, kernelTCPReceiveMax_ = 0, kernelTCPSendMin_ = 0, kernelTCPSendMax_ = 0;
  std::atomic<bool> budgetFaultLogged_{false};
  std::vector<std::thread> threads_;  // output and reap
  // With a resource profile (under mu_): the window allocator and the pending client SYNs.
  std::unique_ptr<windowAllocator> windows_;
  std::unordered_map<FlowID, windowSYN, FlowIDHash> pendingWindowSYNs_;
  std::shared_ptr<tcpFeedPacer> pacer_;  // with a feed bandwidth
  // Under mu_: native receive buffers and what each connection holds of the budget.
  NativeReceiveBufferSnapshot nativeReceive_;
  std::unordered_map<const NativeConn*, int64_t> nativeReceiveReservations_;
  NativeTCPInspectHook nativeInspect_;  // under mu_
  std::shared_ptr<localDiagnostics> diag_;  // with Config.LocalDiagnostics
};

}  // namespace velora::packetgateway
