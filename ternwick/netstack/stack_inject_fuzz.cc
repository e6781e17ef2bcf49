// Drives one stack through the connections of a client, in process and without threads:
// the stack runs in manual mode (the fuzzer polls it after every step, on a clock of its
// own) and its forwarder answers SYNs on the polling thread without waiting for the
// handshake. Stacks are kept from one input to the next, one per set-up fixed at their
// creation: after each input every connection is aborted and the stack must hold nothing
// any more, so inputs stay independent.
//
// The input is a script. Its first byte picks the set-up (IPv4 or IPv6, checksums taken
// as verified, the congestion control, a small link, whether SYNs are refused); then
// come steps: client segments built from each connection's tracked sequence numbers
// (so that handshakes complete and data, out-of-order data, SACK, window changes, RST
// and FIN land where they matter), raw packets for the parsers, calls of the accepting
// application (read, write, half-close, close, abort, buffer size) and steps of the
// clock (retransmissions, window probes, delayed ACKs, the end of TIME-WAIT). A SYN on a
// tuple in TIME-WAIT starts a new connection there.
//
// Every packet the stack sends must parse, carry a right checksum and fit the link.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"

using namespace velora;
using namespace velora::netstack;

namespace {

constexpr uint32_t kFuzzISS = 1000;
constexpr uint32_t kMTU = 1500;
constexpr size_t kPorts = 4;
constexpr int kMaxSteps = 64;
// Inbound buffers the stack is done with come back through the link, as to the gateway:
// a few packets' worth, since every step is processed before the next.
constexpr size_t kSpareBytes = 64 * 1024;
// What the client and the application send, cut to size (nothing allocated per write).
constexpr size_t kMaxWrite = 8192;
const std::array<uint8_t, kMaxWrite> kBytes = [] {
  std::array<uint8_t, kMaxWrite> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
  return a;
}();

// Reads the script; past its end every read gives zeros.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool done() const { return n_ == 0; }
  uint8_t U8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t U16() { return uint16_t(U8() << 8 | U8()); }
  uint32_t U32() { return uint32_t(U16()) << 16 | U16(); }
  ByteSpan Take(size_t want) {
    const size_t n = std::min(want, n_);
    ByteSpan s(p_, n);
    p_ += n;
    n_ -= n;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

struct Conn {
  uint16_t port = 0;
  Seq next = 0;                   // the client's next sequence number
  Seq server_next = kFuzzISS + 1; // past the last sequence number the stack sent
  uint32_t tsval = 1;
  std::shared_ptr<Endpoint> ep;
};

// A stack, its link and its forwarder, kept from one input to the next: building them
// costs more than most inputs. The forwarder's handler serves whichever run is current.
// The packet buffers are kept too: the spares taken from the link and the list of what
// the stack sent.
struct Bed {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<ChannelLink> link;
  std::shared_ptr<Forwarder> forwarder;
  std::vector<Packet> spares, out;
};

struct Run;
Run* current = nullptr;  // the input's run, which the kept forwarders' handler serves

struct Run {
  Address client, target;
  Stack* stack = nullptr;
  ChannelLink* link = nullptr;
  std::vector<Packet>* spares = nullptr;
  std::vector<Packet>* out = nullptr;
  bool refuse = false;
  std::array<Conn, kPorts> conns;
  Stack::TimePoint now;

  Conn* ByPort(uint16_t port) {
    for (auto& c : conns) {
      if (c.port == port) return &c;
    }
    return nullptr;
  }

  void Accept(std::shared_ptr<Forwarder::Request> req) {
    auto ep = req->StartEndpoint();
    req->Complete(!ep.ok());
    Conn* c = ByPort(req->ID().remote_port);
    if (!ep.ok() || !c) return;
    // Deadlines in the past: the application's calls never wait.
    (*ep)->SetReadDeadline(Stack::TimePoint(std::chrono::nanoseconds(1)));
    (*ep)->SetWriteDeadline(Stack::TimePoint(std::chrono::nanoseconds(1)));
    c->ep = *ep;
  }

  // An empty packet whose buffer the stack gave back, if there is one.
  Packet Buffer() {
    if (spares->empty()) link->TakeSpares(*spares, 16);
    if (spares->empty()) return {};
    Packet p = std::move(spares->back());
    spares->pop_back();
    return p;
  }

  void Inject(Packet p) {
    const uint16_t proto = !p.empty() && (p[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4;
    link->InjectInbound(proto, std::move(p));
  }

  // Runs the stack's work and checks and takes what it sent.
  void Settle() {
    stack->Poll(now);
    out->clear();
    link->TakeOutbound(*out, SIZE_MAX);
    for (const Packet& p : *out) {
      if (p.size() > kMTU) abort();
      auto ip = ReadIP(p);
      if (!ip || ip->protocol != kProtoTCP) abort();
      auto seg = ParseSegment(*ip);
      if (!seg || !seg->checksum_ok) abort();
      // From the stack to the client: the client's port is the destination.
      if (Conn* c = ByPort(seg->key.local_port)) {
        const Seq end = seg->seq + seg->length();
        if (seg->has(kSYN) || SeqGT(end, c->server_next)) c->server_next = end;
        // Data it held beyond a gap may be acknowledged now: the client goes on from there.
        if (seg->has(kACK) && SeqGT(seg->ack, c->next)) c->next = seg->ack;
      }
    }
  }

  TCPOptions Options(Script& s, Conn& c, uint8_t bits) {
    TCPOptions o;
    if (bits & 1) {
      o.has_ts = true;
      o.tsval = c.tsval += s.U8();
      o.tsecr = s.U32();
    }
    if (bits & 2) {
      o.num_sacks = uint8_t(1 + s.U8() % (o.has_ts ? 3 : 4));
      for (uint8_t i = 0; i < o.num_sacks; ++i) {
        const Seq start = c.server_next - 8000 + uint32_t(s.U16()) % 16000;
        o.sacks[i] = {start, start + s.U16() % 4000};
      }
    }
    return o;
  }

  void Syn(Script& s) {
    Conn& c = conns[s.U8() % kPorts];
    const uint8_t bits = s.U8();
    OutSegment seg;
    seg.seq = s.U32();
    seg.flags = kSYN;
    seg.window = s.U16();
    if (bits & 1) seg.opts.mss = uint16_t(s.U16() % 1600);
    if (bits & 2) seg.opts.wscale = s.U8() % 16;
    seg.opts.sack_permitted = bits & 4;
    if (bits & 8) {
      seg.opts.has_ts = true;
      seg.opts.tsval = c.tsval += 1000;
    }
    c.next = seg.seq + 1;
    c.server_next = kFuzzISS + 1;
    Packet p = Buffer();
    BuildSegment(TupleKey{client, c.port, target, 80}, seg, p);
    Inject(std::move(p));
  }

  void ClientSegment(Script& s) {
    Conn& c = conns[s.U8() % kPorts];
    const uint8_t flags = s.U8();
    const uint8_t bits = s.U8();
    OutSegment seg;
    seg.flags = flags & 0x3f;
    // Mostly in order; otherwise ahead (out of order) or behind (old data).
    const int32_t seq_off = (bits & 4) ? int32_t(int16_t(s.U16())) : 0;
    seg.seq = c.next + uint32_t(seq_off);
    seg.ack = c.server_next + uint32_t(int32_t((bits & 8) ? int8_t(s.U8()) : 0));
    seg.window = (bits & 16) ? s.U16() : 65535;
    seg.opts = Options(s, c, bits);
    if (bits & 32) seg.payload = ByteSpan(kBytes).first(s.U16() % 1461);
    if (seq_off == 0) c.next += uint32_t(seg.payload.size()) + ((seg.flags & kFIN) ? 1 : 0);
    Packet p = Buffer();
    BuildSegment(TupleKey{client, c.port, target, 80}, seg, p);
    Inject(std::move(p));
  }

  void Application(Script& s) {
    Conn& c = conns[s.U8() % kPorts];
    const uint8_t what = s.U8();
    if (!c.ep) return;
    Endpoint& ep = *c.ep;
    switch (what % 8) {
      case 0: {
        uint8_t buf[2048];
        for (int i = 0; i < 64; ++i) {
          auto n = ep.Read(buf);
          if (!n.ok() || *n == 0) break;
        }
        break;
      }
      case 1:
      case 2:
        (void)ep.Write(ByteSpan(kBytes).first(s.U16() % (kMaxWrite + 1)));
        break;
      case 3:
        (void)ep.CloseWrite();
        break;
      case 4:
        ep.Close();
        break;
      case 5:
        ep.Abort();
        break;
      case 6:
        (void)ep.SetReceiveBufferSize(int64_t(s.U16() % 16384) * 4);
        break;
      case 7:
        (void)ep.SetSendBufferSize(int64_t(s.U16() % 16384) * 4);
        break;
    }
  }

  void Clock(Script& s) {
    const uint8_t step = s.U8();
    // Up to 1.27 s at a time, or past TIME-WAIT and FIN-WAIT-2 at once.
    now += (step & 0x80) ? std::chrono::seconds(61) : std::chrono::milliseconds(10 * (step & 0x7f));
  }
};

// Every connection of the run is aborted and the link drained: the stack is then as
// new (no endpoint, timer, queued packet or link reservation), else it kept something
// of a connection it gave up, which is a fault of its own.
void Reset(Run& run) {
  for (const auto& e : run.stack->RegisteredEndpoints()) e.endpoint->Abort();
  for (auto& c : run.conns) c.ep.reset();
  run.Settle();  // the resets, and the link's room for endpoints that waited for it
  run.Settle();
  if (!run.stack->RegisteredEndpoints().empty() || run.stack->TimerEntries() != 0 ||
      run.link->QueueLength() != 0) {
    abort();
  }
  // Every slot can be reserved: nothing is held and nobody waits for room.
  const size_t slots = run.link->Reserve(run.link->Capacity());
  std::vector<Packet> none;
  run.link->WritePackets(none, slots);
  if (slots != run.link->Capacity()) abort();
}

Bed NewBed(bool checksums_verified, size_t link_slots) {
  StackOptions so;
  so.ipv6 = true;
  so.manual = true;
  so.test_iss = kFuzzISS;
  so.tcp_checksums_verified = checksums_verified;  // as behind a gateway that checked them
  Bed bed;
  bed.stack = Stack::New(so);
  bed.link = std::make_shared<ChannelLink>(link_slots, kMTU);
  bed.link->KeepSpares(kSpareBytes);
  bed.stack->CreateNIC(1, bed.link);
  bed.stack->SetPromiscuousMode(1, true);
  bed.stack->SetSpoofing(1, true);
  bed.stack->SetRouteTable({{Address::Parse("0.0.0.0"), 0, 1}, {Address::Parse("::"), 0, 1}});
  bed.forwarder = Forwarder::New(
      bed.stack, 65536, 4,
      [](std::shared_ptr<Forwarder::Request> req) {
        if (current->refuse) {
          req->Complete(true);
        } else {
          current->Accept(std::move(req));
        }
      },
      nullptr, Forwarder::HandlerThread::kCaller);
  return bed;
}

}  // namespace

// An input frees mostly well under a megabyte. ASan's default quarantine (256 MB) hands
// every allocation fresh pages, whose faults cost more than the stack's own work; with
// 1 MB the chunks come back while still in the cache (a sixth fewer inputs per second at
// 16 MB), and a use after free is still caught within its input.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One bed per set-up the stack fixes at creation: checksums taken as verified, link size.
  static std::array<Bed, 4> beds;
  Script s(data, size);
  const uint8_t setup = s.U8();
  Bed& bed = beds[(setup >> 1) & 3];
  if (!bed.stack) bed = NewBed(setup & 2, (setup & 4) ? 8 : 256);
  Run run;
  current = &run;
  run.stack = bed.stack.get();
  run.link = bed.link.get();
  run.spares = &bed.spares;
  run.out = &bed.out;
  const bool v6 = setup & 1;
  run.client = Address::Parse(v6 ? "fd00::2" : "10.0.0.2");
  run.target = Address::Parse(v6 ? "2001:db8::1" : "198.18.0.1");
  for (size_t i = 0; i < kPorts; ++i) run.conns[i].port = uint16_t(40000 + i);
  (void)run.stack->SetTCPCongestionControl((setup & 8) ? "cubic" : "reno");
  (void)run.stack->SetTCPSACK(!(setup & 16));
  run.refuse = setup & 32;
  run.now = std::chrono::steady_clock::now();
  for (int step = 0; step < kMaxSteps && !s.done(); ++step) {
    switch (s.U8() % 6) {
      case 0:
        run.Syn(s);
        break;
      case 1:
      case 2:
        run.ClientSegment(s);
        break;
      case 3: {
        ByteSpan raw = s.Take(s.U16() % 1600);
        Packet p = run.Buffer();
        p.assign(raw.begin(), raw.end());
        run.Inject(std::move(p));
        break;
      }
      case 4:
        run.Application(s);
        break;
      case 5:
        run.Clock(s);
        break;
    }
    run.Settle();
  }
  Reset(run);
  current = nullptr;
  return 0;
}
