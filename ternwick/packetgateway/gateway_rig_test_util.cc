/*
 * Builds the rig in two stages: Create makes the namespaces and devices, then Start makes the
 * gateway and two threads that link it to the TUN. One thread feeds batches read from the TUN to
 * InjectBatch; the other writes what the gateway queued back to the TUN. Both run until ctx_ is
 * cancelled, so Stop has to cancel it before joining them.
 */
#include "ternwick/packetgateway/gateway_rig_test_util.h"

#include <pthread.h>

#include "ternwick/packetgateway/native_socket_test_util.h"

namespace velora::packetgateway::testing {

bool RigPolicy::Allow(const std::string&, const Target& t) const {
  static const Prefix kTarget = Prefix::Parse("10.77.0.0/24");
  return kTarget.Contains(t.addr);
}

// On a failed step the partly built rig is destroyed on return; its Stop does nothing because gw_
// is still null.
Result<std::unique_ptr<GatewayRig>> GatewayRig::Create() {
  std::unique_ptr<GatewayRig> rig(new GatewayRig());
  auto client = testsupport::NetNs::Create("vgwc");
  if (!client.ok()) return client.error();
  rig->client_ = std::move(*client);
  auto veth = testsupport::VethPair::Create("vgwx", kRigExitIP, kRigTargetIP);
  if (!veth.ok()) return veth.error();
  rig->veth_ = std::move(*veth);
  // With offload the kernel hands over large TCP segments, which arrive at the gateway
  // as one batch of MTU-sized packets, as several SSTP frames arrive in one TLS read.
  auto tun = netstack::testing::TunDevice::Create(*rig->client_, kRigClientIP, "fd00:77::2", 1500, true);
  if (!tun.ok()) return tun.error();
  rig->tun_ = std::move(*tun);
  return rig;
}

GatewayRig::~GatewayRig() { Stop(); }

Error GatewayRig::Start(const std::function<void(Config&)>& change) {
  host_ = Budget::NewRoot(1 << 30);
  session_ = Budget::NewChild(host_, 16 << 20);
  queue_ = FairQueue::NewFairQueueWithResources(session_, 2 << 20, 256 << 10, 0, 0);
  if (!queue_) return Error::New("no output queue");
  Config c;
  c.ClientIP = Address::Parse(kRigClientIP);
  c.MTU = 1500;
  c.DialContext = SocketDialer(&exit());
  c.Policy = std::make_shared<RigPolicy>();
  c.Budget = session_;
  c.HostBudget = host_;
  // The callbacks hold their own reference to the queue, so it lives as long as the gateway can
  // call them.
  c.Output = [q = queue_](OutputBatch b) { return q->Enqueue(std::move(b)); };
  c.OutputEach = [q = queue_](std::span<OutputBatch> b) { return q->EnqueueEach(b); };
  // Runs after the defaults are set, so a test can override each of them.
  if (change) change(c);
  auto g = New(Context::Background(), c, [](std::vector<uint8_t>) { return Error(); });
  if (!g.ok()) return g.error();
  gw_ = *g;
  ctx_ = Context::WithCancel(Context::Background());
  pump_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rig-tun-read");  // profiles tell the rig's threads apart
    std::vector<std::vector<uint8_t>> packets, spares;
    std::vector<std::span<const uint8_t>> views;
    for (;;) {
      if (!tun_->ReadPackets(ctx_, packets, &spares)) return;
      // The views point into packets, so they are rebuilt each round and used before the buffers
      // move to spares.
      views.assign(packets.begin(), packets.end());
      gw_->InjectBatch(views);
      for (auto& p : packets) spares.push_back(std::move(p));
      packets.clear();
    }
  });
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rig-tun-write");
    while (queue_->Ready().Wait(ctx_)) {
      // One wake-up may stand for several packets, so the queue is emptied before waiting again.
      while (auto popped = queue_->Pop()) {
        tun_->Write(popped->packet);
        popped->release();
      }
    }
  });
  return Error();
}

void GatewayRig::Stop() {
  // A null gw_ marks a rig that is not running, which makes a repeated Stop harmless. It is reset
  // only after the joins because the read thread uses it.
  if (!gw_) return;
  gw_->Close();
  ctx_->Cancel();
  pump_.join();
  writer_.join();
  queue_->Close();
  gw_.reset();
}

}  // namespace velora::packetgateway::testing
