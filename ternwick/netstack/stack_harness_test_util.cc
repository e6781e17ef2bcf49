/*
 * Runs a TCP stack against the kernel's TCP by moving packets both ways on two threads. Create
 * builds the namespace, TUN device, stack and link, then starts the pumps. InboundPump reads the
 * TUN device and hands batches to the link; OutboundPump drains the link through WriteOutbound,
 * which may answer a packet with ICMP, drop it, hold it or write it. Each pump keeps its own
 * generator and held packet, so neither needs a lock. The echo handlers give the tests a peer to
 * talk to.
 */
#include "ternwick/netstack/stack_harness_test_util.h"

#include <cstdlib>
#include <cstring>

#include "ternwick/netstack/checksum.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack::testing {

namespace {
// Inbound buffers the stack hands back for the TUN reader to fill again, and how many the
// reader takes at a time.
constexpr size_t kSpareBytes = size_t(16) << 20;  // the inbound queue and a batch in work
constexpr size_t kSpareBatch = 64;
constexpr size_t kOutboundBatch = 64;
}  // namespace

Result<std::unique_ptr<StackHarness>> StackHarness::Create(const HarnessOptions& options,
                                                           Forwarder::Handler handler) {
  std::unique_ptr<StackHarness> h(new StackHarness());
  h->options_ = options;
  auto ns = testsupport::NetNs::Create(options.prefix);
  if (!ns.ok()) return ns.error();
  h->ns_ = std::move(*ns);
  auto tun = TunDevice::Create(*h->ns_, kClientAddr4, kClientAddr6, options.link_mtu, options.tun_offload);
  if (!tun.ok()) return tun.error();
  h->tun_ = std::move(*tun);

  StackOptions so;
  so.ipv4 = so.ipv6 = true;
  h->stack_ = Stack::New(so);
  h->link_ = std::make_shared<ChannelLink>(options.link_capacity, uint32_t(options.link_mtu));
  h->link_->KeepSpares(kSpareBytes);
  auto& s = *h->stack_;
  BufferRange range{4096, 131072, options.buffer_max};
  // The braced list runs all five setters before the loop looks at a result, and the first error
  // in list order is returned.
  for (Error e : {s.SetTCPSendBufferRange(range), s.SetTCPReceiveBufferRange(range), s.SetTCPSACK(true),
                  s.SetTCPRecovery(0), s.SetTCPCongestionControl(options.congestion)}) {
    if (e) return e;
  }
  h->forwarder_ = options.make_forwarder ? options.make_forwarder(h->stack_, std::move(handler))
                                         : Forwarder::New(h->stack_, options.buffer_max, 32, std::move(handler));
  if (Error e = s.CreateNIC(1, h->link_)) return e;
  if (Error e = s.SetPromiscuousMode(1, true)) return e;
  if (Error e = s.SetSpoofing(1, true)) return e;
  s.SetRouteTable({{Address::Parse("0.0.0.0"), 0, 1}, {Address::Parse("::"), 0, 1}});
  h->ctx_ = Context::WithCancel(Context::Background());
  // The pumps use tun_, link_ and ctx_ through a raw pointer, so they start after the last step
  // that can fail. Returning h moves the unique_ptr, not the object, so the pointer stays valid.
  h->in_ = std::thread([p = h.get()] { p->InboundPump(); });
  h->out_ = std::thread([p = h.get()] { p->OutboundPump(); });
  return h;
}

// Create can return early with any of these members unset, hence the null and joinable checks.
// Cancelling and closing come before the joins because the pump loops end on those signals, and
// the joins must finish before the members the pumps use are destroyed.
StackHarness::~StackHarness() {
  if (ctx_) ctx_->Cancel();
  if (stack_) {
    stack_->Close();
    stack_->Wait();
  }
  if (link_) link_->Close();
  if (in_.joinable()) in_.join();
  if (out_.joinable()) out_.join();
}

void StackHarness::SetOutboundObserver(std::function<void(const Packet&)> fn) {
  // WriteOutbound calls the observer under this same mutex, so once this returns the old observer
  // is no longer running. An observer must not call this method itself.
  std::lock_guard lock(observer_mu_);
  observer_ = std::move(fn);
}

bool StackHarness::Lose(std::mt19937& rng) const {
  // With loss at 0 no random number is drawn, so the reorder draws then use the whole sequence.
  return options_.impair.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < options_.impair.loss;
}

void StackHarness::InboundPump() {
  std::mt19937 rng(options_.impair.seed);
  std::optional<Packet> held;
  std::vector<Packet> packets, batch, spares;
  while (!ctx_->Done()) {
    packets.clear();
    if (spares.size() < kSpareBatch) link_->TakeSpares(spares, 2 * kSpareBatch);
    if (!tun_->ReadPackets(ctx_, packets, &spares)) continue;
    for (Packet& p : packets) {
      if (p.empty() || Lose(rng)) continue;
      // At most one packet is held. If A is held and B survives, the batch gets B, then A; if B is
      // lost, A keeps waiting.
      if (!held && options_.impair.reorder > 0 &&
          std::uniform_real_distribution<double>(0, 1)(rng) < options_.impair.reorder) {
        held = std::move(p);
        continue;
      }
      batch.push_back(std::move(p));
      if (held) {
        batch.push_back(std::move(*held));
        held.reset();
      }
    }
    // One large segment from the kernel arrives as one batch, processed on this thread
    // when the stack is idle.
    link_->DeliverInbound(batch);
  }
}

namespace {

// ICMP fragmentation-needed (IPv4) or packet-too-big (IPv6) quoting `pkt`, from the
// packet's destination back to its source (a router on the way would use its own
// address; the stack accepts any source).
Packet PathMTUMessage(const Packet& pkt, uint32_t mtu) {
  auto ip = ReadIP(pkt);
  const bool v4 = ip->src.is_v4();
  // IPv4 quotes the first 28 bytes, a 20-byte header plus 8. IPv6 quotes up to 1232, so that with
  // 40 bytes of IPv6 header and 8 of ICMPv6 the message stays within 1280.
  const size_t quote = std::min(pkt.size(), v4 ? size_t(28) : size_t(1280 - 48));
  Packet msg(8 + quote);
  if (v4) {
    msg[0] = 3, msg[1] = 4;
    msg[6] = uint8_t(mtu >> 8), msg[7] = uint8_t(mtu);
  } else {
    msg[0] = 2;
    msg[4] = uint8_t(mtu >> 24), msg[5] = uint8_t(mtu >> 16), msg[6] = uint8_t(mtu >> 8), msg[7] = uint8_t(mtu);
  }
  std::memcpy(&msg[8], pkt.data(), quote);
  const size_t hl = v4 ? 20 : 40;
  Packet out(hl + msg.size());
  if (v4) {
    out[0] = 0x45;
    out[2] = uint8_t(out.size() >> 8), out[3] = uint8_t(out.size());
    out[8] = 64, out[9] = kProtoICMP;
    std::memcpy(&out[12], ip->dst.bytes.data(), 4);
    std::memcpy(&out[16], ip->src.bytes.data(), 4);
    // Summed once the other header fields are filled in, and covering the 20 header bytes alone;
    // the ICMP message has its own sum.
    uint16_t hs = ChecksumFinish(ChecksumAdd(0, {out.data(), 20}));
    out[10] = uint8_t(hs >> 8), out[11] = uint8_t(hs);
    uint16_t cs = ChecksumFinish(ChecksumAdd(0, msg));
    msg[2] = uint8_t(cs >> 8), msg[3] = uint8_t(cs);
  } else {
    out[0] = 0x60;
    out[4] = uint8_t(msg.size() >> 8), out[5] = uint8_t(msg.size());
    out[6] = kProtoICMPv6, out[7] = 64;
    std::memcpy(&out[8], ip->dst.bytes.data(), 16);
    std::memcpy(&out[24], ip->src.bytes.data(), 16);
    // Unlike ICMPv4, the ICMPv6 checksum also covers a pudo-header, built with the same swapped
    // addresses as the outer header.
    uint32_t sum = PseudoHeaderSum(ip->dst, ip->src, kProtoICMPv6, uint32_t(msg.size()));
    uint16_t cs = ChecksumFinish(ChecksumAdd(sum, msg));
    msg[2] = uint8_t(cs >> 8), msg[3] = uint8_t(cs);
  }
  std::memcpy(&out[hl], msg.data(), msg.size());
  return out;
}

}  // namespace

void StackHarness::OutboundPump() {
  // A different seed from InboundPump's, so the two directions do not lose the same pattern: seed
  // 1 gives 7920 here.
  std::mt19937 rng(options_.impair.seed * 7919 + 1);
  std::optional<Packet> held;
  std::vector<Packet> packets;
  while (link_->ReadOutbound(ctx_, packets, kOutboundBatch)) {
    for (Packet& packet : packets) WriteOutbound(std::move(packet), rng, held);
    packets.clear();
  }
}

void StackHarness::WriteOutbound(Packet packet, std::mt19937& rng, std::optional<Packet>& held) {
  {
    std::lock_guard lock(observer_mu_);
    if (observer_) observer_(packet);
  }
  // With a limit of 1400, a packet of 1400 bytes passes and one of 1401 is answered. This path
  // returns before any random draw and leaves a held packet waiting.
  if (options_.impair.black_hole_mtu && packet.size() > options_.impair.black_hole_mtu) {
    Packet msg = PathMTUMessage(packet, options_.impair.black_hole_mtu);
    // The version is the high half of the first byte (0x45 gives 4, 0x60 gives 6), read before msg
    // is moved away.
    uint16_t proto = msg[0] >> 4 == 6 ? kProtocolIPv6 : kProtocolIPv4;
    link_->InjectInbound(proto, std::move(msg));
    icmp_sent_.fetch_add(1);
    return;
  }
  if (Lose(rng)) return;
  if (!held && options_.impair.reorder > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < options_.impair.reorder) {
    held = std::move(packet);
    return;
  }
  tun_->Write(packet);
  if (held) {
    tun_->Write(*held);
    held.reset();
  }
}

namespace {

void Echo(std::shared_ptr<Forwarder::Request> req,
          const std::function<void(const TCPStats&, const TCPInfo&)>& report) {
  auto ep = req->CreateEndpoint();
  if (!ep.ok()) {
    req->Complete(true);
    return;
  }
  req->Complete(false);
  // Drops this function's reference to the request, which would otherwise last as long as the
  // connection.
  req.reset();
  auto& e = **ep;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = e.Read(buf);
    if (!n.ok() || *n == 0) break;
    auto w = e.Write({buf.data(), *n});
    if (!w.ok()) break;
  }
  e.CloseWrite();
  // Wait for the peer's close to finish (bounded), then release the endpoint.
  e.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // Discards what still arrives. The deadline is one fixed time, so incoming data does not extend
  // the ten seconds.
  while (true) {
    auto n = e.Read(buf);
    if (!n.ok() || *n == 0) break;
  }
  // Read before Close, while the endpoint is still open. A connection whose endpoint could not be
  // created is not reported.
  if (report) report(e.Stats(), e.Info());
  e.Close();
}

}  // namespace

void EchoHandler(std::shared_ptr<Forwarder::Request> req) { Echo(std::move(req), nullptr); }

Forwarder::Handler EchoHandlerReporting(std::function<void(const TCPStats&, const TCPInfo&)> report) {
  return [report](std::shared_ptr<Forwarder::Request> req) { Echo(std::move(req), report); };
}

size_t TransferBytes(size_t full) {
  // The variable counts units of 2^20 bytes and wins over both `full` and the sanitizer scaling:
  // 64 gives 67108864. Text that is not a number gives 0.
  if (const char* env = std::getenv("VELORA_NETSTACK_TRANSFER_MB")) return size_t(std::atoll(env)) << 20;
#if defined(__SANITIZE_ADDRESS__)
  // Two tests are needed because compilers announce AddressSanitizer either by this macro or
  // through __has_feature.
  return full / 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return full / 8;
#endif
#endif
  return full;
}

}  // namespace velora::netstack::testing
