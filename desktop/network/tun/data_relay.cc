#include "desktop/network/tun/data_relay.h"

#include <algorithm>
#include <cstring>

namespace velora {

namespace {
constexpr size_t kPoolBufferCapacity = 1520;
constexpr size_t kMaxPooledBuffers = 64;
}  // namespace

DataRelay::DataRelay(TunInterface* adapter, RelayEngine* engine, DataRelayOptions options, TunLogFunc log)
    : adapter_(adapter), engine_(engine), options_(options), log_(std::move(log)) {}

DataRelay::~DataRelay() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  for (auto& t : ended_) t.join();
}

size_t DataRelay::ReadBufferSize(int mtu) { return std::max<size_t>(static_cast<size_t>(std::max(mtu, 0)) + 4, 1520); }

uint16_t DataRelay::ClassifyPacket(std::span<const uint8_t> packet, bool have_local_ipv6) {
  if (packet.empty()) return 0;
  switch (packet[0] >> 4) {
    case 4:
      return 0x0021;
    case 6: {
      if (!have_local_ipv6 || packet.size() < 40) return 0;
      size_t payload = (static_cast<size_t>(packet[4]) << 8) | packet[5];
      return payload == packet.size() - 40 ? 0x0057 : 0;
    }
    default:
      return 0;
  }
}

Error DataRelay::Start() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) {
    return Error::New(adapter_->translate("tun.data_relay_already_running", {}));
  }
  log("Starting simplified PPP data relay (TUN->SSTP unidirectional forwarding)...");
  // A task of an earlier Start may still be waiting in a read; it ends when the adapter
  // closes and is joined at destruction.
  if (thread_.joinable()) ended_.push_back(std::move(thread_));
  thread_ = std::thread([this] { tunToSstp(); });
  return Error();
}

void DataRelay::Stop() {
  log("Starting to stop PPP data relay...");
  running_ = false;
  log("PPP data relay stopped");
}

std::vector<uint8_t> DataRelay::takeBuffer(size_t size) {
  if (options_.zero_copy) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_.empty()) {
      std::vector<uint8_t> b = std::move(pool_.back());
      pool_.pop_back();
      if (b.capacity() >= size) {
        b.resize(size);
        return b;
      }
      pool_.push_back(std::move(b));
    }
    if (size <= kPoolBufferCapacity) {
      std::vector<uint8_t> fresh;
      fresh.reserve(kPoolBufferCapacity);
      fresh.resize(size);
      return fresh;
    }
  }
  return std::vector<uint8_t>(size);
}

void DataRelay::putBuffer(std::vector<uint8_t> buffer) {
  if (!options_.zero_copy) return;
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (pool_.size() < kMaxPooledBuffers) pool_.push_back(std::move(buffer));
}

void DataRelay::tunToSstp() {
  log("TUN -> SSTP data transmission started (direct send mode)");
  const size_t size = ReadBufferSize(adapter_->mtu());
  std::vector<uint8_t> read_buffer(size);
  log(Sprintf("TUN read buffer: %d bytes (simplified direct transmission)", size));
  while (running_) {
    auto n = adapter_->Read(read_buffer);
    if (!n.ok()) {
      if (running_) {
        log(Sprintf("Failed to read data from TUN: %v", n.error()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (*n < 1 || !running_) continue;
    std::span<const uint8_t> packet(read_buffer.data(), static_cast<size_t>(*n));
    uint16_t protocol = ClassifyPacket(packet, !adapter_->localIPv6().empty());
    if (protocol == 0) continue;
    std::vector<uint8_t> frame = takeBuffer(packet.size() + 2);
    frame[0] = static_cast<uint8_t>(protocol >> 8);
    frame[1] = static_cast<uint8_t>(protocol);
    std::memcpy(frame.data() + 2, packet.data(), packet.size());
    Error err = engine_->SendSstpDataPacket(frame);
    putBuffer(std::move(frame));
    if (!err.ok()) {
      if (running_) {
        log(Sprintf("Failed to send data via SSTP: %v", err));
        break;
      }
      continue;
    }
    if (options_.verbose) log(Sprintf("TUN -> SSTP (direct): %d bytes", *n));
  }
  log("TUN -> SSTP data transmission stopped");
}

}  // namespace velora
