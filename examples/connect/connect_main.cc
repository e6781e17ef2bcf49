// connect_example: connects one configuration file with SstpClient, the PPP bridge and
// the per-connection network set-up, reports the tunnel once it is up, and disconnects
// on SIGINT or SIGTERM. A stand-in for the console program's connect command.
//
//   connect_example CONFIG_FILE
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "desktop/foundation/config_file.h"
#include "desktop/tunnel/session/wired_client.h"
#include "desktop/tunnel/signal_context.h"
#include "desktop/tunnel/sstp_client.h"

using namespace velora;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: connect_example CONFIG_FILE\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "connect_example: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream bytes;
  bytes << file.rdbuf();
  LoadConfigOptions load;
  load.SkipRemoteRoutes = true;
  Result<Config> loaded = parseConfigFile(argv[1], bytes.str(), load);
  if (!loaded.ok()) {
    std::cerr << "connect_example: " << loaded.error().message() << "\n";
    return 1;
  }
  auto config = std::make_shared<Config>(std::move(*loaded));

  WiredClientOptions wiring;
  wiring.log_sink = [](TunnelLogLevel, std::string_view category, const std::string& message) {
    std::cerr << "[" << category << "] " << message << "\n";
  };
  WiredClient wired = NewWiredClient(config, std::move(wiring));
  std::shared_ptr<SstpClient> client = wired.client;
  std::shared_ptr<SessionAdapter> adapter = wired.adapter;

  std::unique_ptr<SignalListener> listener;
  Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
  if (Error err = client->Connect()) {
    std::cerr << "connect_example: connect failed: " << err.message() << "\n";
    return 1;
  }
  std::thread reporter([&] {
    // Announce the tunnel once the adapter is published (or give up with the run).
    while (!ctx->Done()) {
      if (std::shared_ptr<TunInterface> tun = adapter->Current()) {
        std::array<uint8_t, 4> l = tun->localIP();
        std::array<uint8_t, 4> r = tun->remoteIP();
        std::cout << Sprintf("tunnel up: %s %d.%d.%d.%d -> %d.%d.%d.%d mtu %d", tun->GetName(), l[0], l[1], l[2], l[3],
                             r[0], r[1], r[2], r[3], tun->mtu())
                  << std::endl;
        return;
      }
      SleepFor(ctx, std::chrono::milliseconds(100));
    }
  });
  Error run = client->RunContext(ctx);
  reporter.join();
  std::cout << "disconnected" << std::endl;
  if (run && !ctx->Done()) {
    std::cerr << "connect_example: " << run.message() << "\n";
    return 1;
  }
  return 0;
}
