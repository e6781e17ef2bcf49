// Test support: a stack driven on the wire in process. Hand-made client segments go in
// through the link, and what the stack answers is read back from the link's outbound
// queue. Header-only (a GoogleTest fixture).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ternwick/netstack/forwarder.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack::testing {

inline const Address kWireClient = Address::Parse("10.0.0.2");
inline const Address kWireTarget = Address::Parse("198.18.0.1");

inline TCPOptions SynOptions(int wscale) {
  TCPOptions o;
  o.mss = 1460;
  o.wscale = wscale;
  o.sack_permitted = true;
  o.has_ts = true;
  o.tsval = 1000;
  return o;
}

struct WireOptions {
  StackOptions stack;
  int64_t receive_max = 4 << 20;
  int64_t receive_window = 131072;  // the forwarder's
  int max_in_flight = 8;
  size_t link_capacity = 256;
  uint32_t mtu = 1500;
  // Builds the forwarder (the stock one when unset).
  std::function<std::shared_ptr<Forwarder>(std::shared_ptr<Stack>, int64_t, int, Forwarder::Handler)>
      make_forwarder;
};

// One connection set up by Establish: the endpoint and the stack's initial sequence.
struct WireConn {
  std::shared_ptr<Endpoint> ep;
  Seq iss = 0;
  uint16_t port = 0;
};

class Wire : public ::testing::Test {
 protected:
  void Build(int64_t receive_max = 4 << 20, int max_in_flight = 8) {
    WireOptions o;
    o.receive_max = receive_max;
    o.max_in_flight = max_in_flight;
    Build(o);
  }
  void Build(const WireOptions& o) {
    stack_ = Stack::New(o.stack);
    link_ = std::make_shared<ChannelLink>(o.link_capacity, o.mtu);
    ASSERT_FALSE(stack_->SetTCPReceiveBufferRange({4096, 131072, o.receive_max}));
    ASSERT_FALSE(stack_->CreateNIC(1, link_));
    ASSERT_FALSE(stack_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(stack_->SetSpoofing(1, true));
    stack_->SetRouteTable({{Address::Parse("0.0.0.0"), 0, 1}});
    Forwarder::Handler handler = [this](std::shared_ptr<Forwarder::Request> r) {
      std::lock_guard l(mu_);
      requests_.push_back(std::move(r));
      cv_.notify_all();
    };
    forwarder_ = o.make_forwarder ? o.make_forwarder(stack_, o.receive_window, o.max_in_flight, handler)
                                  : Forwarder::New(stack_, o.receive_window, o.max_in_flight, handler);
  }
  void TearDown() override {
    {
      std::lock_guard l(mu_);
      requests_.clear();
    }
    if (stack_) {
      stack_->Close();
      stack_->Wait();
    }
  }

  // A segment from the client's port to the target's port 80.
  void Inject(uint16_t port, uint8_t flags, Seq seq, Seq ack, const TCPOptions& opts = {},
              std::span<const uint8_t> payload = {}, uint16_t window = 65535) {
    TupleKey from{kWireClient, port, kWireTarget, 80};
    OutSegment s{seq, ack, flags, window, opts, payload};
    link_->InjectInbound(kProtocolIPv4, BuildSegment(from, s));
  }
  // The next segment from the stack (or nullopt after `wait`).
  std::optional<std::pair<Packet, Segment>> Next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    auto ctx = Context::WithTimeout(Context::Background(), wait);
    auto p = link_->ReadOutbound(ctx);
    if (!p) return std::nullopt;
    auto out = std::make_optional(std::make_pair(std::move(*p), Segment{}));
    auto ip = ReadIP(out->first);
    out->second = *ParseSegment(*ip);
    return out;
  }
  // The next segment that carries data (pure ACKs are skipped).
  std::optional<std::pair<Packet, Segment>> NextData(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    for (;;) {
      auto s = Next(wait);
      if (!s || !s->second.payload.empty()) return s;
    }
  }
  void Drain() {
    while (Next(std::chrono::milliseconds(50))) {
    }
  }
  std::shared_ptr<Forwarder::Request> WaitRequest(size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(5), [&] { return requests_.size() >= n; })) return nullptr;
    return requests_[n - 1];
  }
  // A client SYN (sequence irs) from `port`, accepted, answered and acknowledged with
  // `window`: an established connection. The SYN-ACK is consumed.
  WireConn Establish(uint16_t port, Seq irs, const TCPOptions& syn, uint16_t window = 65535) {
    WireConn c;
    c.port = port;
    size_t n;
    {
      std::lock_guard l(mu_);
      n = requests_.size() + 1;
    }
    Inject(port, kSYN, irs, 0, syn);
    auto req = WaitRequest(n);
    if (!req) {
      ADD_FAILURE() << "no request";
      return c;
    }
    std::thread create([&] {
      auto r = req->CreateEndpoint();
      req->Complete(!r.ok());
      if (r.ok()) c.ep = *r;
    });
    auto synack = Next();
    if (!synack) {
      ADD_FAILURE() << "no SYN-ACK";
      stack_->Close();
      create.join();
      return c;
    }
    c.iss = synack->second.seq;
    TCPOptions ack_opts;
    if (syn.has_ts) {
      ack_opts.has_ts = true;
      ack_opts.tsval = syn.tsval + 1;
      ack_opts.tsecr = synack->second.opts.tsval;
    }
    Inject(port, kACK, irs + 1, c.iss + 1, ack_opts, {}, window);
    create.join();
    if (!c.ep) ADD_FAILURE() << "handshake failed";
    return c;
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<ChannelLink> link_;
  std::shared_ptr<Forwarder> forwarder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Forwarder::Request>> requests_;
};

}  // namespace velora::netstack::testing
