#include <openssl/rand.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/low_marks.h"
#include "ternwick/packetgateway/native_socket_quota.h"
#include "ternwick/packetgateway/socket_gateway.h"
#include "ternwick/packetgateway/socket_options.h"
#include "ternwick/packetgateway/stackext/time_wait_reuse.h"
#include "ternwick/packetgateway/tcp_send_profile.h"

namespace velora::packetgateway {

using std::chrono::steady_clock;

namespace {

constexpr auto kReapTick = std::chrono::milliseconds(50);
constexpr auto kAbortTick = std::chrono::milliseconds(5);
constexpr size_t kOutputRead = 64;  // stack packets taken from the link at a time

void raiseMax(int64_t& max, int64_t v) { max = std::max(max, v); }

}  // namespace

bool doneSignal::Wait(const Ctx& ctx) {
  ScopedOnDone wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || ctx->Done(); });
  return done_;
}

Result<std::shared_ptr<Gateway>> New(const Ctx& ctx, Config config, EmitFunc emit) {
  Result<Config> checked = checkConfig(ctx, std::move(config), emit);
  if (!checked.ok()) return checked.error();
  Config c = std::move(checked).value();
  std::shared_ptr<Budget> budget = c.Budget;
  nativeSocketQuota::host();  // the first gateway raises the descriptor limit

  if (!budget->Reserve(kGatewayBase)) return kErrPacketRejected;
  auto [capacity, reservation] = linkCapacityWithResources(c.TCPSendProfile, c.ResourceProfile, c.MTU);
  if (!budget->Reserve(reservation)) {
    budget->Release(kGatewayBase);
    return kErrPacketRejected;
  }
  Ctx gatewayCtx = Context::WithCancel(ctx);
  auto link = std::make_shared<netstack::ChannelLink>(size_t(capacity), c.MTU);
  auto g = std::make_shared<socketGateway>(std::move(c), std::move(emit), gatewayCtx, link, reservation);
  uint32_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
    g->unwind();
    return kErrPacketRejected;
  }
  g->ids_.store(seed);
  if (g->config_.NativeTCPReceiveBufferBytes != 0) {
    g->nativeReceive_.Enabled = true;
    g->nativeReceive_.RequestedBytes = g->config_.NativeTCPReceiveBufferBytes;
  }
  if (g->config_.LocalDiagnostics) {
    g->diag_ = std::make_shared<localDiagnostics>(capacity);
    link->SetWriteObserver([diag = g->diag_](size_t asked, size_t accepted, bool closed, size_t queued) {
      diag->recordLinkWrite(int64_t(asked), int64_t(accepted), closed, int64_t(queued));
    });
  }
  if (g->config_.ResourceProfile != 0) {
    g->windows_ = newWindowAllocator(budget, g->config_.Limits);
    if (!g->windows_) {
      g->unwind();
      return kErrPacketRejected;
    }
  }
  if (g->config_.TCPFeedBandwidthBitsPerSecond > 0) {
    auto pacer = newTCPFeedPacerForBandwidth(g->config_.ResourceProfile, g->config_.Limits.TCPFlows,
                                             g->config_.TCPFeedBandwidthBitsPerSecond);
    if (!pacer.ok()) {
      g->unwind();
      return kErrPacketRejected;
    }
    g->pacer_ = *pacer;
  }
  if (Error err = g->buildStack()) {
    g->unwind();
    return kErrPacketRejected;
  }
  g->start();
  return std::shared_ptr<Gateway>(g);
}

socketGateway::socketGateway(Config config, EmitFunc emit, Ctx ctx, std::shared_ptr<netstack::ChannelLink> link,
                             int64_t linkReservation)
    : config_(std::move(config)),
      emit_(std::move(emit)),
      ctx_(std::move(ctx)),
      link_(std::move(link)),
      linkReservation_(linkReservation),
      fragments_(config_.Limits),
      started_(steady_clock::now()) {}

socketGateway::~socketGateway() { Close(); }

Error socketGateway::buildStack() {
  netstack::StackOptions options;
  options.ipv6 = config_.ClientIPv6.has_value();
  // Client packets waiting in the stack are the session's memory too. (Each flow's
  // buffers are covered by its reservation.) Their first bytes come out of the
  // gateway's base, so that flows holding the budget to its last byte cannot starve
  // their own ACKs, FINs and data, nor the SYNs that admission must answer. The stack
  // calls both under its queue lock, one at a time.
  auto inbound = std::make_shared<HeadroomCharge>(config_.Budget, kInboundHeadroom);
  options.reserve_memory = [inbound](int64_t n) { return inbound->Reserve(n); };
  options.release_memory = [inbound](int64_t n) { inbound->Release(n); };
  // The input path checks every TCP packet's checksum before it reaches the stack.
  options.tcp_checksums_verified = true;
  stack_ = netstack::Stack::New(options);
  // A send profile widens the send buffers up to its stack maximum; with a resource
  // profile the window allocator sizes both buffers within the stack's ceilings.
  const bool tuned = config_.ResourceProfile != 0;
  netstack::BufferRange send{4096, kDefaultTCPBuffer,
                             tuned ? kMaxSendBufferBytes : sendProfileSizes(config_.TCPSendProfile).stackMax};
  netstack::BufferRange receive{4096, kDefaultTCPBuffer, tuned ? kMaxReceiveBufferBytes : kDefaultTCPBuffer};
  if (Error e = stack_->SetTCPSendBufferRange(send)) return e;
  if (Error e = stack_->SetTCPReceiveBufferRange(receive)) return e;
  if (Error e = stack_->SetTCPSACK(true)) return e;
  if (Error e = stack_->SetTCPRecovery(0)) return e;
  if (config_.CongestionProfile == 1) {
    if (Error e = stack_->SetTCPCongestionControl("cubic")) return e;
  }
  // The handler runs on the stack's own threads, which end in Close (stack Close and
  // Wait) before the gateway goes away.
  socketGateway* self = this;
  forwarder_ = NewForwarderWithReuse(
      stack_, 131072, int(2 * config_.Limits.PendingTCP),
      [self](std::shared_ptr<netstack::Forwarder::Request> r) { self->forwardTCP(std::move(r)); },
      netstack::Forwarder::HandlerThread::kCaller);
  // The buffers of client packets the stack is done with come back for the next ones
  // (no allocation per packet); what the link keeps is part of the gateway's base.
  link_->KeepSpares(kInboundSpareBytes);
  if (Error e = stack_->CreateNIC(1, link_)) return e;
  if (Error e = stack_->SetPromiscuousMode(1, true)) return e;
  if (Error e = stack_->SetSpoofing(1, true)) return e;
  std::vector<netstack::Route> routes{{Address::Parse("0.0.0.0"), 0, 1}};
  if (options.ipv6) routes.push_back({Address::Parse("::"), 0, 1});
  stack_->SetRouteTable(std::move(routes));
  return Error();
}

void socketGateway::unwind() {
  if (stack_) {
    stack_->Close();
    stack_->Wait();
  }
  link_->Close();
  closeWindows();
  ctx_->Cancel();
  config_.Budget->Release(linkReservation_ + kGatewayBase);
  // Nothing else to release: Close must not run the teardown again.
  std::call_once(closeOnce_, [] {});
}

void socketGateway::start() {
  threads_.emplace_back([this] { output(); });
  threads_.emplace_back([this] { reap(); });
}

void socketGateway::output() {
  while (link_->WaitOutbound(ctx_)) drainOutput();
}

void socketGateway::drainOutput() {
  // Taking and publishing under one lock keeps each flow's packets in the stack's order
  // whichever thread drains. The link hands over what is queued at once; with
  // OutputEach all of it reaches the output queue in one call, so the writer wakes once
  // per take rather than once per packet.
  std::lock_guard lock(outputMu_);
  while (link_->TakeOutbound(outputQueued_, kOutputRead) > 0) {
    for (netstack::Packet& packet : outputQueued_) outputPacket(std::move(packet));
    outputQueued_.clear();
    flushOutputGroups();
  }
}

void socketGateway::groupOutput(const FlowID& id, netstack::Packet packet) {
  // Few flows share a take: a scan from the newest group finds a bulk flow's at once.
  for (size_t i = outputGroupsUsed_; i-- > 0;) {
    if (outputGroups_[i].Flow == id) {
      outputGroups_[i].Packets.push_back(std::move(packet));
      return;
    }
  }
  if (outputGroupsUsed_ == outputGroups_.size()) outputGroups_.emplace_back();
  OutputBatch& group = outputGroups_[outputGroupsUsed_++];
  group.Flow = id;
  group.Packets.push_back(std::move(packet));
}

void socketGateway::flushOutputGroups() {
  if (outputGroupsUsed_ == 0) return;
  std::span<OutputBatch> groups(outputGroups_.data(), outputGroupsUsed_);
  size_t refused = 0;
  if (ctx_->Done()) {
    for (const OutputBatch& g : groups) refused += g.Packets.size();
  } else {
    refused = config_.OutputEach(groups);
  }
  if (diag_) {
    for (size_t i = 0; i < refused; ++i) diag_->recordOutputRejected();
  }
  // The queue took the buffers of what it accepted; the lists keep their room.
  for (OutputBatch& g : groups) g.Packets.clear();
  outputGroupsUsed_ = 0;
}

void socketGateway::outputPacket(netstack::Packet packet) {
  Result<parsedPacket> parsed = parseIP(packet);
  if (!parsed.ok()) {
    counts_.invalid++;
    return;
  }
  const parsedPacket& p = *parsed;
  if (p.payload.size() < 4) return;
  FlowID id{p.protocol, uint16_t(p.payload[2] << 8 | p.payload[3]),
            Target{p.src, uint16_t(p.payload[0] << 8 | p.payload[1])}};
  if (!guardTCPAdvertisement(id, packet, p)) return;
  if (p.protocol == 6) recordTCPPacket(id, p);
  if (config_.OutputEach) {
    groupOutput(id, std::move(packet));
    return;
  }
  std::vector<std::vector<uint8_t>> packets;
  packets.push_back(std::move(packet));
  if (!publish(OutputBatch{id, std::move(packets), false}) && diag_) diag_->recordOutputRejected();
}

void socketGateway::reap() {
  while (!ctx_->WaitFor(kReapTick)) {
    TimePoint now = steady_clock::now();
    fragments_.expire(now);
    tuneWindows(now);
    reapTCP(now);
    checkBudget();
  }
}

// A session budget that saw a release beyond what it held can no longer be trusted:
// this session ends, the host and its other sessions go on.
void socketGateway::checkBudget() {
  if (!config_.Budget->Failed()) return;
  if (!budgetFaultLogged_.exchange(true)) {
    std::fputs("exit gateway: session budget failed, closing the session\n", stderr);
  }
  ctx_->Cancel();
}

bool socketGateway::publish(OutputBatch batch) {
  if (ctx_->Done()) return false;
  if (config_.Output) return config_.Output(std::move(batch));
  for (auto& packet : batch.Packets) {
    if (emit_(std::move(packet))) {
      ctx_->Cancel();
      return false;
    }
  }
  return true;
}

Result<std::shared_ptr<NativeConn>> socketGateway::dial(const Ctx& ctx, const std::string& network,
                                                        const Target& target) {
  // Every native socket holds a place in the host's quota from the dial to its untrack.
  if (!nativeSocketQuota::host().acquire()) {
    counts_.quota++;
    return kErrPacketRejected;
  }
  Ctx limited = Context::WithTimeout(ctx, std::chrono::nanoseconds(config_.Limits.DialTimeout));
  Result<std::shared_ptr<NativeConn>> conn = config_.DialContext(limited, network, target.ToString());
  limited->Cancel();
  if (!conn.ok()) {
    nativeSocketQuota::host().release();
    return conn.error();
  }
  if (!track(*conn, true)) return kErrGatewayClosed;
  if ((network == "tcp4" || network == "tcp6") && config_.NativeTCPReceiveBufferBytes != 0) {
    // A configured size is reserved on its own, beside the flow's reservation.
    Result<appliedBuffers> applied = configureNativeTCPReceiveBuffer(*conn);
    if (!applied.ok()) {
      untrack(*conn);
      return applied.error();
    }
    recordKernel(*conn, applied->receive, applied->send, true);
  } else if (network == "tcp4" || network == "tcp6") {
    // The kernel's own tuning would let a target fill megabytes that nobody charged
    // while the client does not read; the fixed size is part of the flow's reservation.
    if (Error e = setReceiveBuffer(**conn, int(kNativeTCPReceiveBuffer))) {
      untrack(*conn);
      return e;
    }
    Result<Buffers> sizes = socketBuffers(**conn);
    if (!sizes.ok()) {
      counts_.kernelUnknown++;
    } else {
      recordKernel(*conn, sizes->receive, sizes->send, true);
    }
  }
  return conn;
}

bool socketGateway::track(const std::shared_ptr<NativeConn>& conn, bool native) {
  {
    std::lock_guard lock(mu_);
    if (!closing_ && !ctx_->Done()) {
      conns_.insert(conn);
      if (native) native_.insert(conn.get());
      return true;
    }
  }
  conn->Close();
  if (native) nativeSocketQuota::host().release();
  return false;
}

void socketGateway::untrack(const std::shared_ptr<NativeConn>& conn) {
  conn->Close();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  if (native_.erase(conn.get())) nativeSocketQuota::host().release();
  releaseNativeReceiveLocked(conn.get());
  auto it = kernelConfigured_.find(conn.get());
  if (it != kernelConfigured_.end()) {
    kernelBytes_ -= it->second;
    kernelConfigured_.erase(it);
  }
}

void socketGateway::recordKernel(const std::shared_ptr<NativeConn>& conn, int64_t receive, int64_t send,
                                 bool isTCP) {
  std::lock_guard lock(mu_);
  if (!conns_.count(conn)) return;
  int64_t& entry = kernelConfigured_[conn.get()];
  kernelBytes_ += receive + send - entry;
  entry = receive + send;
  raiseMax(kernelPeak_, kernelBytes_);
  if (isTCP) {
    lowerMin(kernelTCPReceiveMin_, receive);
    raiseMax(kernelTCPReceiveMax_, receive);
    lowerMin(kernelTCPSendMin_, send);
    raiseMax(kernelTCPSendMax_, send);
  } else {
    lowerMin(kernelMin_, receive);
    raiseMax(kernelMax_, receive);
    lowerMin(kernelSendMin_, send);
    raiseMax(kernelSendMax_, send);
  }
}

void socketGateway::injectStack(Bytes packet) {
  netstack::Packet copy;
  if (!stackSpares_.empty()) {
    copy = std::move(stackSpares_.back());
    stackSpares_.pop_back();
  }
  copy.assign(packet.begin(), packet.end());
  if (stackBatch_) {
    stackBatch_->push_back(std::move(copy));
    return;
  }
  uint16_t protocol = !packet.empty() && packet[0] >> 4 == 6 ? netstack::kProtocolIPv6 : netstack::kProtocolIPv4;
  link_->InjectInbound(protocol, std::move(copy));
}

std::optional<Target> socketGateway::endpointTarget(const Address& addr, uint16_t port) {
  if ((!addr.is_v4() && !addr.is_v6()) || v4Mapped(addr) || port == 0) return std::nullopt;
  return Target{addr, port};
}

packetgateway::Snapshot socketGateway::Snapshot() {
  sampleEndpoints();
  packetgateway::Snapshot s;
  {
    std::lock_guard lock(mu_);
    s.TCPFlows = int64_t(tcps_.size()) + reuseCount_;
    s.UDPFlows = int64_t(udps_.size());
    s.PendingTCP = pending_;
    for (const auto& [id, flow] : tcps_) {
      s.RetiredTCP += flow->retired;
      if (flow->reusePrevious && flow->reusePrevious->retired) s.RetiredTCP++;
    }
    s.KernelTCPReceiveMin = kernelTCPReceiveMin_;
    s.KernelTCPReceiveMax = kernelTCPReceiveMax_;
    s.KernelTCPSendMin = kernelTCPSendMin_;
    s.KernelTCPSendMax = kernelTCPSendMax_;
    s.KernelConfiguredBytes = kernelBytes_;
    s.PeakKernelConfiguredBytes = kernelPeak_;
    s.KernelReceiveMin = kernelMin_;
    s.KernelReceiveMax = kernelMax_;
    s.KernelSendMin = kernelSendMin_;
    s.KernelSendMax = kernelSendMax_;
    s.Windows = windowSnapshotLocked();
    s.NativeReceive = nativeReceive_;
    recordResourcePeaksLocked();
  }
  if (pacer_) s.FeedPacing = pacer_->snapshot();
  if (diag_) {
    s.LocalDiagnostics = diag_->snapshot();
    s.LocalDiagnostics.Windows = s.Windows;
    s.LocalDiagnostics.FeedPacing = s.FeedPacing;
    s.LocalDiagnostics.NativeReceive = s.NativeReceive;
  }
  std::tie(s.MemoryBytes, s.PeakMemoryBytes) = config_.Budget->Usage();
  ReassemblerStats r = fragments_.stats();
  s.FragmentGroups = int64_t(r.groups);
  s.FragmentBytes = r.used;
  s.PeakFragmentBytes = r.peak;
  s.FragmentDrops = r.dropped;
  s.FragmentExpired = r.expired;
  s.KernelUnknownSockets = counts_.kernelUnknown;
  s.TCPPMTUFallbacks = counts_.pmtuFallback;
  s.InvalidPackets = counts_.invalid;
  s.DeniedTargets = counts_.denied;
  s.QuotaDrops = counts_.quota;
  s.UDPTruncated = counts_.truncated;
  s.UDPQueueDrops = counts_.udpQueue;
  s.ICMPSent = counts_.icmpSent;
  s.ICMPRejected = counts_.icmpRejected;
  return s;
}

std::string Snapshot::ToJSON() const {
  nlohmann::ordered_json j;
#define VELORA_FIELD(name) j[#name] = name;
  VELORA_FIELD(KernelTCPReceiveMin) VELORA_FIELD(KernelTCPReceiveMax) VELORA_FIELD(KernelTCPSendMin)
  VELORA_FIELD(KernelTCPSendMax) VELORA_FIELD(KernelConfiguredBytes) VELORA_FIELD(PeakKernelConfiguredBytes)
  VELORA_FIELD(KernelUnknownSockets) VELORA_FIELD(TCPPMTUFallbacks) VELORA_FIELD(OutputBytes)
  VELORA_FIELD(PeakOutputBytes) VELORA_FIELD(OutputPackets) VELORA_FIELD(OutputDroppedDatagrams)
  VELORA_FIELD(OutputDroppedPackets) VELORA_FIELD(TCPFlows) VELORA_FIELD(UDPFlows) VELORA_FIELD(PendingTCP)
  VELORA_FIELD(RetiredTCP) VELORA_FIELD(MemoryBytes) VELORA_FIELD(PeakMemoryBytes) VELORA_FIELD(FragmentGroups)
  VELORA_FIELD(FragmentBytes) VELORA_FIELD(PeakFragmentBytes) VELORA_FIELD(KernelReceiveMin)
  VELORA_FIELD(KernelReceiveMax) VELORA_FIELD(KernelSendMin) VELORA_FIELD(KernelSendMax)
  VELORA_FIELD(InvalidPackets) VELORA_FIELD(DeniedTargets) VELORA_FIELD(QuotaDrops) VELORA_FIELD(UDPTruncated)
  VELORA_FIELD(UDPQueueDrops) VELORA_FIELD(FragmentDrops) VELORA_FIELD(FragmentExpired) VELORA_FIELD(ICMPSent)
  VELORA_FIELD(ICMPRejected)
#undef VELORA_FIELD
  return jsontext::Dump(j);
}

Error socketGateway::Close() {
  std::call_once(closeOnce_, [this] {
    sampleEndpoints();
    ctx_->Cancel();
    std::vector<std::shared_ptr<NativeConn>> conns;
    {
      std::lock_guard in(ingress_);
      {
        std::lock_guard lock(mu_);
        closing_ = true;
        conns.assign(conns_.begin(), conns_.end());
      }
      for (const auto& c : conns) untrack(c);
    }
    for (std::thread& t : threads_) t.join();
    // Aborting endpoints breaks every relay loop; repeat until the flow threads are gone.
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
      workers_.Wait();
      finished = true;
    });
    while (!finished) {
      std::vector<std::shared_ptr<netstack::Endpoint>> endpoints;
      for (const auto& e : stack_->RegisteredEndpoints()) endpoints.push_back(e.endpoint);
      {
        std::lock_guard lock(mu_);
        for (const auto& [id, flow] : tcps_) {
          if (flow->ep) endpoints.push_back(flow->ep);
          if (flow->reusePrevious && flow->reusePrevious->ep) endpoints.push_back(flow->reusePrevious->ep);
        }
      }
      std::sort(endpoints.begin(), endpoints.end());
      endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
      for (const auto& ep : endpoints) ep->Abort();
      std::this_thread::sleep_for(kAbortTick);
    }
    waiter.join();
    link_->Close();
    stack_->Close();
    stack_->Wait();
    {
      std::lock_guard lock(mu_);
      for (auto& [id, flow] : tcps_) {
        finishTCPReuseLocked(flow, false);
        flow->reuseHeld = false;
        releaseTCPReservationLocked(*flow);
      }
      tcps_.clear();
      pendingWindowSYNs_.clear();
    }
    fragments_.close();
    closeWindows();
    config_.Budget->Release(linkReservation_ + kGatewayBase);
  });
  return Error();
}

}  // namespace velora::packetgateway
