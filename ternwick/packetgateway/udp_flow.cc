// UDP flows: each client conversation is relayed over a native UDP socket of its own.
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/fragments.h"
#include "ternwick/packetgateway/icmp.h"
#include "ternwick/packetgateway/socket_gateway.h"
#include "ternwick/packetgateway/socket_options.h"

namespace velora::packetgateway {

using std::chrono::steady_clock;

namespace {

// Datagrams that may wait per flow, besides the one the sender has already taken out.
constexpr size_t kInputQueue = 2;
constexpr int64_t kMessageOverhead = 120;
constexpr int kSocketBuffer = 131'070;
constexpr size_t kReceiveBuffer = 65'536;
// An IP length field holds at most 65,535. IPv4 counts its own 20-byte header in that, IPv6 does
// not, so the UDP payload ends at 65,535 - 20 - 8 and 65,535 - 8.
constexpr size_t kMaxReply4 = 65'507, kMaxReply6 = 65'527;

}  // namespace

// A datagram dropped for quota, memory or a full queue is counted but still returns no error; only
// a closing gateway gives one. The payload still starts with the 8-byte UDP header, which the
// caller must have checked is there.
Error socketGateway::inputUDP(const FlowID& id, const parsedPacket& p, bool fragmented) {
  std::lock_guard lock(mu_);
  if (closing_ || ctx_->Done()) return kErrGatewayClosed;
  const auto now = steady_clock::now();
  auto it = udps_.find(id);
  if (it == udps_.end()) {
    using A = AdmissionDiagnostics;
    bool admitted = false;
    // Memory is reserved last, so a refusal by the flow limit or the rate has nothing to give
    // back.
    if (int64_t(udps_.size()) >= config_.Limits.UDPFlows) {
      refuseFlow(&A::UDPFlowLimit);
    } else if (!rate_.allow(now, config_.Limits)) {
      refuseFlow(&A::UDPRateLimit);
    } else {
      admitted = config_.Budget->Reserve(kUDPFlowBytes) || refuseFlow(&A::UDPMemory);
    }
    if (!admitted) {
      counts_.quota++;
      return Error();
    }
    auto flow = std::make_shared<udpFlow>();
    flow->id = id;
    flow->ctx = Context::WithCancel(ctx_);
    flow->peerMTU = config_.MTU;
    flow->last = sinceStart(now);
    it = udps_.emplace(id, flow).first;
    if (diag_) recordResourcePeaksLocked();
    // Counted here and not inside the thread, so that a wait on workers_ cannot miss a detached
    // thread that has yet to run.
    workers_.Add();
    std::thread([this, flow] {
      udp(flow);
      workers_.Done();
    }).detach();
  }
  udpFlow& flow = *it->second;
  if (flow.in.size() >= kInputQueue) {
    counts_.udpQueue++;
    return Error();
  }
  // The header is charged too: a 20-byte datagram costs 28 + 120 = 148. The cost travels in the
  // message, so that whoever takes it off the queue releases the same amount.
  const int64_t cost = int64_t(p.payload.size()) + kMessageOverhead;
  if (!config_.Budget->Reserve(cost)) {
    counts_.udpQueue++;
    return Error();
  }
  udpMessage m;
  m.payload.assign(p.payload.begin() + 8, p.payload.end());
  // The IP header and the 8 bytes after it, kept so that an ICMP error can still quote the
  // datagram once the packet itself is gone.
  size_t quote = std::min(p.raw.size(), p.header.size() + 8);
  m.quote.assign(p.raw.begin(), p.raw.begin() + std::ptrdiff_t(quote));
  m.cost = cost;
  // IPv6 has no such flag and its routers do not fragment, so a datagram counts as unfragmentable
  // unless the client split it itself.
  m.df = p.src.is_v4() ? (p.flags & 0x4000) != 0 : !fragmented;
  flow.last = sinceStart(now);
  flow.in.push_back(std::move(m));
  flow.inReady.notify_one();
  return Error();
}

// This thread dials and then sends, while a second one receives. Whichever ends first brings the
// other down, and removeUDP runs once both have stopped.
void socketGateway::udp(std::shared_ptr<udpFlow> flow) {
  const Target& target = flow->id.target;
  const bool v4 = target.addr.is_v4();
  Result<std::shared_ptr<NativeConn>> dialled = dial(flow->ctx, v4 ? "udp4" : "udp6", target);
  if (!dialled.ok()) {
    // The datagrams that waited for the socket are lost with it.
    {
      std::lock_guard lock(mu_);
      counts_.udpQueue += flow->in.size();
    }
    removeUDP(flow);
    return;
  }
  std::shared_ptr<NativeConn> conn = *dialled;
  auto finish = [&] {
    untrack(conn);
    removeUDP(flow);
  };
  auto* setter = dynamic_cast<BufferSetter*>(conn.get());
  if (!setter || setter->SetReadBuffer(kSocketBuffer) || setter->SetWriteBuffer(kSocketBuffer)) return finish();
  // Read back because a kernel may grant less than was asked for without reporting an error.
  Result<Buffers> sizes = socketBuffers(*conn);
  if (!sizes.ok() || sizes->receive < kSocketBuffer || sizes->send < kSocketBuffer) return finish();
  recordKernel(conn, sizes->receive, sizes->send, false);

  bool receiverDone = false;
  std::thread receiver([&] {
    receiveUDP(flow, conn);
    std::lock_guard lock(mu_);
    receiverDone = true;
    flow->inReady.notify_all();
  });
  {
    // Closing the connection frees a thread blocked in a read or write. The notify takes mu_ so
    // that it cannot fall between the sender's check of Done and its sleep, where it would be
    // lost.
    ScopedOnDone closeOnCancel(flow->ctx, [&] {
      conn->Close();
      std::lock_guard lock(mu_);
      flow->inReady.notify_all();
    });
    for (;;) {
      udpMessage m;
      {
        std::unique_lock lock(mu_);
        flow->inReady.wait(lock, [&] { return !flow->in.empty() || receiverDone || flow->ctx->Done(); });
        // Datagrams may still be queued here; removeUDP releases their cost.
        if (flow->in.empty() || receiverDone || flow->ctx->Done()) break;
        m = std::move(flow->in.front());
        flow->in.pop_front();
      }
      if (!setDontFragment(*conn, m.df)) {
        conn->SetWriteDeadline(steady_clock::now() + std::chrono::nanoseconds(config_.Limits.DialTimeout));
        Result<size_t> n = conn->Write(m.payload);
        if (!n.ok() && n.error().Is(kErrMessageTooLong)) {
          counts_.truncated++;
          Result<uint32_t> mtu = socketMTU(*conn);
          const uint32_t floor = v4 ? 576 : 1280, header = v4 ? 20 : 40;
          // Reported only when the path MTU is plausible and really too small: for IPv4, 1,400
          // bytes make a 1,428-byte packet, so an MTU of 1,300 is passed on and one of 1,428 is
          // not.
          if (mtu.ok() && *mtu >= floor && *mtu < m.payload.size() + 8 + header) {
            Result<parsedPacket> quoted = quotedPacket(m.quote);
            if (quoted.ok()) sendICMP(3, 4, *mtu, *quoted);
          }
        }
      }
      config_.Budget->Release(m.cost);
    }
    // The receiver may be blocked in a read and uses locals of this function by reference, so it
    // is woken and joined before they go out of scope.
    flow->ctx->Cancel();
    conn->Close();
    receiver.join();
  }
  finish();
}

void socketGateway::receiveUDP(std::shared_ptr<udpFlow> flow, std::shared_ptr<NativeConn> conn) {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  const std::chrono::nanoseconds idle(config_.Limits.UDPIdle);
  const bool v4 = flow->id.target.addr.is_v4();
  const std::string remote = conn->RemoteAddr().ToString();
  for (;;) {
    // Set anew each round, since inputUDP moves `last` forward whenever the client sends.
    conn->SetReadDeadline(started_ + std::chrono::nanoseconds(flow->last.load()) + idle);
    Result<DatagramRead> r = readDatagram(*conn, buffer);
    // Dropped before `last` is touched, so datagrams from elsewhere do not keep an idle flow
    // alive.
    if (r.ok() && r->source.ToString() != remote) {
      counts_.invalid++;
      continue;
    }
    if ((r.ok() && (r->truncated || r->n > kMaxReply6 || (v4 && r->n > kMaxReply4))) ||
        (!r.ok() && r.error().Is(kErrMessageTooLong))) {
      counts_.truncated++;
      continue;
    }
    if (!r.ok()) {
      auto quiet = steady_clock::now() - (started_ + std::chrono::nanoseconds(flow->last.load()));
      // The client may have sent while this read waited. With an idle limit of 30 s and a datagram
      // at 20 s, the deadline at 30 s finds only 10 s of quiet, and the next read waits until 50
      // s.
      if (r.error().Is(kErrDeadline) && quiet < idle && !flow->ctx->Done()) continue;
      return;
    }
    flow->last = sinceStart(steady_clock::now());
    emitUDP(*flow, Bytes(buffer.data(), r->n));
  }
}

void socketGateway::emitUDP(udpFlow& flow, Bytes payload) {
  uint32_t peerMTU;
  {
    std::lock_guard lock(mu_);
    if (flow.closed) return;
    peerMTU = flow.peerMTU;
  }
  const Target& target = flow.id.target;
  const bool v4 = target.addr.is_v4();
  const size_t n = payload.size();
  const int64_t h = v4 ? 20 : 40;
  // Fragment offsets count in units of 8 bytes, so pieces are rounded down to that. At MTU 1,500
  // over IPv4 a piece is 1,472 bytes; a 3,000-byte reply makes 3 of them and reserves 3 * 128 +
  // 6,000 + 16 = 6,400.
  const int64_t piece = std::max<int64_t>((int64_t(peerMTU) - h - 8) / 8 * 8, 8);
  const int64_t count = (int64_t(n) + 8 + piece - 1) / piece;
  const int64_t cost = std::max<int64_t>(count, 1) * 128 + 2 * int64_t(n) + 16;
  if (!config_.Budget->Reserve(cost)) {
    counts_.quota++;
    return;
  }
  std::vector<uint8_t> dgram(n + 8);
  dgram[0] = uint8_t(target.port >> 8);
  dgram[1] = uint8_t(target.port);
  dgram[2] = uint8_t(flow.id.ClientPort >> 8);
  dgram[3] = uint8_t(flow.id.ClientPort);
  dgram[4] = uint8_t((n + 8) >> 8);
  dgram[5] = uint8_t(n + 8);
  std::copy(payload.begin(), payload.end(), dgram.begin() + 8);
  const Address& client = v4 ? config_.ClientIP : *config_.ClientIPv6;
  parsedPacket pseudo;
  pseudo.src = target.addr;
  pseudo.dst = client;
  pseudo.protocol = 17;
  pseudo.payload = dgram;
  uint16_t sum = transportChecksum(pseudo);
  // In UDP a zero checksum field means that none was computed, so a sum of zero is sent as its
  // equivalent, all ones.
  if (sum == 0) sum = 0xFFFF;
  dgram[6] = uint8_t(sum >> 8);
  dgram[7] = uint8_t(sum);
  const uint32_t id = nextID();
  Result<std::vector<Packet>> built = v4 ? ipv4Fragments(target.addr, client, 17, uint16_t(id), peerMTU, dgram)
                                         : ipv6Datagram(target.addr, client, 17, id, peerMTU, dgram);
  std::vector<Packet> packets;
  if (built.ok()) packets = std::move(*built);
  if (!packets.empty()) {
    udpSent record;
    // An unfragmented IPv6 packet carries no identification, so it is recorded as 0.
    record.id = v4 ? uint16_t(id) : (packets.size() > 1 ? id : 0);
    std::copy_n(dgram.begin(), 8, record.header.begin());
    record.at = steady_clock::now();
    {
      std::lock_guard lock(mu_);
      // A ring of the last 16 replies, written before publish so that an ICMP error about this one
      // finds its record.
      flow.sent[size_t(flow.next % 16)] = record;
      flow.next++;
    }
    if (!publish(OutputBatch{flow.id, std::move(packets), true})) counts_.udpQueue++;
  }
  config_.Budget->Release(cost);
}

void socketGateway::removeUDP(const std::shared_ptr<udpFlow>& flow) {
  flow->ctx->Cancel();  // outside mu_: cancel callbacks take it
  std::lock_guard lock(mu_);
  flow->closed = true;
  auto it = udps_.find(flow->id);
  // A second call, or a newer flow under the same id, stops here, so the flow's bytes are released
  // only once.
  if (it == udps_.end() || it->second != flow) return;
  udps_.erase(it);
  for (const udpMessage& m : flow->in) config_.Budget->Release(m.cost);
  flow->in.clear();
  config_.Budget->Release(kUDPFlowBytes);
}

bool socketGateway::sameUDPQuote(const udpFlow& flow, uint32_t id, Bytes header, TimePoint now) const {
  for (const udpSent& s : flow.sent) {
    // A slot never written still has the default time and must not match.
    if (s.at == TimePoint{} || now - s.at >= kQuoteAge || s.id != id) continue;
    if (header.size() == 8 && std::equal(header.begin(), header.end(), s.header.begin())) return true;
  }
  return false;
}

}  // namespace velora::packetgateway
