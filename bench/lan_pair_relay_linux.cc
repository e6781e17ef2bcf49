// lan_pair_relay: the two ends of the LAN-pair relay for the throughput benchmark, built
// from the product's own paired gateway and visitor.
//
//   lan_pair_relay gateway ADDRESS PORT SOURCE_PREFIX PUBLISHED_PREFIX TARGET_ADDRESS TARGET_PORT
//       listens on ADDRESS:PORT for the visitor, relays to the granted TCP target, and
//       keeps the published prefix leased (as acknowledged heartbeats would)
//   lan_pair_relay visitor LOCAL_ADDRESS INTERFACE GATEWAY_ENDPOINT TARGET LOCAL_PORT
//       a loopback TCP forward at LOCAL_PORT to TARGET through the gateway
//
// Both print "listening" once ready and run until SIGTERM or SIGINT. The keys are fixed
// test keys: the benchmark measures the relay, not the pairing.
#include <net/if.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop/foundation/lan_pair_config.h"
#include "desktop/managed/lanpair/dial.h"
#include "desktop/managed/lanpair/paired_gateway.h"
#include "desktop/managed/lanpair/sockets.h"
#include "desktop/managed/lanpair/visitor.h"

namespace velora {
namespace {

lanpair::PrivateKey TestKey(uint8_t fill) { return *lanpair::PrivateKeyFromSeed(std::vector<uint8_t>(32, fill)); }

// Blocks SIGTERM and SIGINT in every thread and waits for one of them.
void WaitForStop(const sigset_t& stop) {
  int signal = 0;
  sigwait(&stop, &signal);
}

struct NoRoute : LANPairRouteOwner {
  Error Recover() override { return {}; }
  Error Start(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&) override {
    return {};
  }
  Error Apply(const Ctx&, const std::vector<std::string>&) override { return {}; }
  Error Stop() override { return {}; }
};

int RunGateway(char** argv, const sigset_t& stop) {
  const lanpair::PublicKey visitor = lanpair::PublicKeyOf(TestKey(0x32));
  PairedGatewaySettings settings;
  settings.sources = {*netaddr::ParseIPPrefix(argv[3])};
  settings.published = {argv[4]};
  settings.grants = {{*netaddr::ParseIPAddr(argv[5]), static_cast<uint16_t>(std::stoi(argv[6])), 6}};
  PairedGatewayEnv env;
  env.lanInterfaceUp = [] { return true; };
  env.directRoute = [](const netaddr::IPAddr&) { return true; };
  env.dialLAN = [](const Ctx& ctx, const std::string& network, const netaddr::IPAddr& address, uint16_t port) {
    return DialLANPair(ctx, network, address, port, nullptr);
  };
  Result<lanpair::PairedTlsConfig> tls =
      lanpair::ServerTLS(TestKey(0x31), [visitor](const lanpair::PublicKey& k) { return k == visitor; });
  if (!tls.ok()) return std::fprintf(stderr, "lan_pair_relay: %s\n", tls.error().message().c_str()), 1;
  pairedLANGateway gateway(settings, *tls, env);
  if (Error err = gateway.listen("tcp4", *netaddr::ParseIPAddr(argv[1]), static_cast<uint16_t>(std::stoi(argv[2])),
                                 nullptr)) {
    return std::fprintf(stderr, "lan_pair_relay: %s\n", err.message().c_str()), 1;
  }
  std::atomic<bool> running{true};
  std::thread heartbeat([&] {
    while (running) {
      gateway.leases().update({{argv[4], {"bench", 1}}}, Clock::now() + std::chrono::seconds(15));
      for (int i = 0; i < 50 && running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::printf("listening\n");
  std::fflush(stdout);
  WaitForStop(stop);
  running = false;
  heartbeat.join();
  gateway.close();
  return 0;
}

int RunVisitor(char** argv, const sigset_t& stop) {
  LANPairVisitorConfig config;
  config.Enabled = true;
  config.GatewayEndpoint = argv[3];
  config.GatewayPublicKey = formatLANPairPublicKey(lanpair::PublicKeyOf(TestKey(0x31)));
  config.Forwards = {{"tcp", static_cast<uint16_t>(std::stoi(argv[5])), argv[4]}};
  LANPairVisitorSession session;
  session.local_ipv4 = argv[1];
  session.tun_name = argv[2];
  session.tun_index = static_cast<int64_t>(::if_nametoindex(argv[2]));
  session.server_transport = "203.0.113.1";
  session.identity = TestKey(0x32);
  lanPairVisitorRuntime runtime(std::make_shared<NoRoute>());
  if (Error err = startLANPairVisitor(runtime, config, session)) {
    return std::fprintf(stderr, "lan_pair_relay: %s\n", err.message().c_str()), 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  WaitForStop(stop);
  return runtime.stop() ? 1 : 0;
}

}  // namespace
}  // namespace velora

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gateway" && argc == 8) return velora::RunGateway(argv + 1, stop);
  if (mode == "visitor" && argc == 7) return velora::RunVisitor(argv + 1, stop);
  std::fprintf(stderr,
               "usage: lan_pair_relay gateway ADDRESS PORT SOURCE_PREFIX PUBLISHED_PREFIX TARGET_ADDRESS TARGET_PORT\n"
               "       lan_pair_relay visitor LOCAL_ADDRESS INTERFACE GATEWAY_ENDPOINT TARGET LOCAL_PORT\n");
  return 2;
}
