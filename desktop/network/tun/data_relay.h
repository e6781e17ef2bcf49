// DataRelay: the uplink packet pump of one connection. One thread reads IP packets from
// the adapter, puts the two-byte PPP protocol number in front (0x0021 IPv4, 0x0057 IPv6)
// and hands the frames to the engine, which sends each as one SSTP data packet. Every
// packet the adapter already holds when the thread wakes (up to kMaxBatch) is read and
// handed over together, so a burst costs one send; a lone packet leaves at once. The
// downlink direction is the engine's own (it writes into the adapter).
//
// Lifetime: Start once, Stop at teardown (does not wait), then close the adapter (which
// ends a pending read) before destroying the relay; the destructor joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "desktop/network/tun/tun_interface.h"

namespace velora {

// What the relay needs of the tunnel engine. SendSstpDataPackets sends each frame as one
// SSTP data packet, in order, and copies the frames before it returns, so the relay may
// reuse its buffers at once.
class RelayEngine {
 public:
  virtual ~RelayEngine() = default;
  virtual Error SendSstpDataPackets(std::span<const std::span<const uint8_t>> frames) = 0;
};

struct DataRelayOptions {
  // The configuration's enable_zero_copy. Frames are always built in place in the
  // relay's read buffers now, so both settings behave alike.
  bool zero_copy = true;
  bool verbose = false;  // one log line per packet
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

  // Most packets read and sent together.
  static constexpr size_t kMaxBatch = 64;
  // The read buffer size for an adapter MTU: max(MTU + 4, 1520).
  static size_t ReadBufferSize(int mtu);
  // The PPP protocol of an adapter packet, or 0 to drop it.
  static uint16_t ClassifyPacket(std::span<const uint8_t> packet, bool have_local_ipv6);

 private:
  static constexpr size_t kProtocolSize = 2;  // the PPP protocol number in front of a packet
  void tunToSstp();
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
};

}  // namespace velora
