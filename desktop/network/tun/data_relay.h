// DataRelay: the uplink packet pump of one connection. One thread reads IP packets from
// the adapter, puts the two-byte PPP protocol number in front (0x0021 IPv4, 0x0057 IPv6)
// and hands each frame to the engine, which sends it as one SSTP data packet. The
// downlink direction is the engine's own (it writes into the adapter).
//
// Lifetime: Start once, Stop at teardown (does not wait), then close the adapter (which
// ends a pending read) before destroying the relay; the destructor joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "desktop/network/tun/tun_interface.h"

namespace velora {

// What the relay needs of the tunnel engine. SendSstpDataPacket copies the frame before
// it returns, so the relay may reuse the buffer at once.
class RelayEngine {
 public:
  virtual ~RelayEngine() = default;
  virtual Error SendSstpDataPacket(std::span<const uint8_t> frame) = 0;
};

struct DataRelayOptions {
  bool zero_copy = true;  // the configuration's enable_zero_copy
  bool verbose = false;   // one log line per packet
};

class DataRelay {
 public:
  // Neither the adapter nor the engine is owned; both must outlive the relay.
  DataRelay(TunInterface* adapter, RelayEngine* engine, DataRelayOptions options, TunLogFunc log);
  ~DataRelay();
  DataRelay(const DataRelay&) = delete;
  DataRelay& operator=(const DataRelay&) = delete;

  Error Start();
  void Stop();
  bool running() const { return running_; }

  // The read buffer size for an adapter MTU: max(MTU + 4, 1520).
  static size_t ReadBufferSize(int mtu);
  // The PPP protocol of an adapter packet, or 0 to drop it.
  static uint16_t ClassifyPacket(std::span<const uint8_t> packet, bool have_local_ipv6);

 private:
  void tunToSstp();
  std::vector<uint8_t> takeBuffer(size_t size);
  void putBuffer(std::vector<uint8_t> buffer);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  TunInterface* adapter_;
  RelayEngine* engine_;
  DataRelayOptions options_;
  TunLogFunc log_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::vector<std::thread> ended_;
  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> pool_;
};

}  // namespace velora
