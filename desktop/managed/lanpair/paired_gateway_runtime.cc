#include "desktop/managed/lanpair/paired_gateway_runtime.h"

#include <openssl/crypto.h>

#include <set>

#include "desktop/foundation/lan_pair_config.h"
#include "desktop/managed/lanpair/dial.h"
#include "desktop/managed/lanpair/identity.h"
#include "desktop/managed/lanpair/paired_gateway.h"
#include "desktop/managed/lanpair/sockets.h"
#include "desktop/network/gateway/gateway_interfaces.h"
#include "desktop/network/gateway/gateway_packet_checks.h"

namespace velora {
namespace {

class PairedResets : public gatewayPairedResets {
 public:
  explicit PairedResets(std::shared_ptr<pairedLANGatewayResets> window) : window_(std::move(window)) {}
  std::pair<bool, Error> write(std::span<const uint8_t> packet,
                               const std::function<Error(std::span<const uint8_t>)>& write_tunnel) override {
    return window_->write(packet, write_tunnel);
  }
  void wait() override { window_->wait(); }

 private:
  std::shared_ptr<pairedLANGatewayResets> window_;
};

struct PairingEndpoint {
  netaddr::IPAddr address;
  uint16_t port = 0;
  bool matches(const netaddr::IPAddr& a, uint16_t p) const {
    return port != 0 && p == port && a.is4 == address.is4 && a.bytes == address.bytes;
  }
};

class PairedRuntime : public gatewayPairedRuntime {
 public:
  PairedRuntime(PairedGatewaySettings settings, lanpair::PairedTlsConfig tls, PairedGatewayEnv env)
      : sources_(settings.sources), gateway_(std::move(settings), std::move(tls), std::move(env)) {}

  Error listen(const std::string& network, const std::string& address, uint16_t port, uint32_t vpn_index) override {
    std::optional<netaddr::IPAddr> parsed = netaddr::ParseIPAddr(address);
    if (!parsed) return Error::New("cannot identify the paired gateway VPN interface");
    if (Error err = gateway_.listen(network, *parsed, port, lanPairInterfaceControl(vpn_index))) return err;
    // Written before the manager publishes the gateway; read only afterwards.
    (parsed->is4 ? endpoint4_ : endpoint6_) = {*parsed, port};
    return {};
  }

  bool allowsPacket(std::span<const uint8_t> packet, bool reply) override {
    std::optional<gatewayServicePacket> p = parseGatewayServicePacket(packet);
    if (!p || p->protocol != 6) return false;
    const netaddr::IPAddr& local = reply ? p->source : p->destination;
    const uint16_t local_port = reply ? p->source_port : p->destination_port;
    if (!endpoint4_.matches(local, local_port) && !endpoint6_.matches(local, local_port)) return false;
    const netaddr::IPAddr& visitor = reply ? p->destination : p->source;
    for (const netaddr::IPPrefix& source : sources_) {
      if (PrefixContains(source, visitor)) return true;
    }
    return false;
  }

  std::map<std::string, bool> directRoutes(const Ctx& ctx) override { return gateway_.directRoutes(ctx); }
  LANPairLeaseFeed& leases() override { return gateway_.leases(); }

  std::shared_ptr<gatewayPairedResets> abortTransports() override {
    std::shared_ptr<pairedLANGatewayResets> window = gateway_.abortTransports();
    return window ? std::make_shared<PairedResets>(std::move(window)) : nullptr;
  }

  void close() override { gateway_.close(); }

 private:
  const std::vector<netaddr::IPPrefix> sources_;
  PairingEndpoint endpoint4_, endpoint6_;
  pairedLANGateway gateway_;
};

// Whether the LAN interface still exists with the index found at start and is up.
bool LanInterfaceUp(const std::string& name, uint32_t index) {
  Result<std::vector<gatewayInterface>> interfaces = listGatewayInterfaces();
  if (!interfaces.ok()) return false;
  for (const gatewayInterface& i : *interfaces) {
    if (i.name == name) return i.index == index && i.up;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<gatewayPairedRuntime>> newPairedGatewayRuntime(const gatewayPairedStart& start,
                                                                      const std::string& data_dir) {
  const GatewayConfig& c = start.spec.config;
  Result<lanpair::PrivateKey> identity = loadOrCreateLANPairIdentity(data_dir);
  if (!identity.ok()) return identity.error();
  const lanpair::PublicKey own = lanpair::PublicKeyOf(*identity);
  std::set<lanpair::PublicKey> authorised;
  for (const std::string& text : c.Pairing ? c.Pairing->VisitorPublicKeys : std::vector<std::string>{}) {
    Result<lanpair::PublicKey> key = parseLANPairPublicKey(text);
    if (!key.ok()) return key.error();
    if (CRYPTO_memcmp(key->data(), own.data(), own.size()) == 0) {
      return Error::New("gateway cannot authorize its own public key as a visitor");
    }
    authorised.insert(*key);
  }
  Result<lanpair::PairedTlsConfig> tls =
      lanpair::ServerTLS(*identity, [authorised](const lanpair::PublicKey& k) { return authorised.count(k) != 0; });
  if (!tls.ok()) return tls.error();
  Result<std::vector<GatewayServiceEndpoint>> grants = gatewayServiceEndpoints(c.ServiceGrants);
  if (!grants.ok()) return grants.error();

  PairedGatewaySettings settings;
  for (const std::string& source : c.AllowedSources) {
    if (auto prefix = netaddr::ParseIPPrefix(source)) settings.sources.push_back(*prefix);
  }
  settings.published = c.PublishedCIDRs;
  for (const GatewayServiceEndpoint& g : *grants) settings.grants.push_back({g.address, g.port, g.protocol});
  PairedGatewayEnv env;
  env.lanInterfaceUp = [name = c.LANInterface, index = start.lan_index] { return LanInterfaceUp(name, index); };
  env.directRoute = start.direct_route;
  env.log = start.log;
  env.dialLAN = [control = lanPairInterfaceControl(start.lan_index)](const Ctx& ctx, const std::string& network,
                                                                      const netaddr::IPAddr& address, uint16_t port) {
    return DialLANPair(ctx, network, address, port, control);
  };
  return std::shared_ptr<gatewayPairedRuntime>(
      std::make_shared<PairedRuntime>(std::move(settings), std::move(*tls), std::move(env)));
}

}  // namespace velora
