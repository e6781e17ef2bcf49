#include "desktop/network/tun/data_relay.h"

#include <algorithm>
#include <array>

#include "internal/wirenumbers/sstp_ppp.h"

namespace velora {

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
      return wirenumbers::kProtoIPv4;
    case 6: {
      if (!have_local_ipv6 || packet.size() < 40) return 0;
      size_t payload = (static_cast<size_t>(packet[4]) << 8) | packet[5];
      return payload == packet.size() - 40 ? wirenumbers::kProtoIPv6 : 0;
    }
    default:
      return 0;
  }
}

size_t DataRelay::ReadRounds(size_t free_slots) { return std::clamp<size_t>(free_slots / kMaxBatch, 1, kReadRounds); }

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

void DataRelay::tunToSstp() {
  log("TUN -> SSTP data transmission started (direct send mode)");
  const size_t size = ReadBufferSize(adapter_->mtu());
  // Each slot has room for the protocol number in front, so a frame is built where its
  // packet was read: nothing is copied or allocated per packet. Two batches at least: one
  // being sent while the next is read.
  const size_t slot = kProtocolSize + size;
  // Without a queue bound each turn reads what one send takes and sends it all.
  const bool queued = options_.queue_bytes > 0;
  const size_t slots = std::max(options_.queue_bytes / slot, 2 * kMaxBatch);
  FlowQueue queue(slots, slot, kFlowQuantum);
  std::array<std::span<const uint8_t>, kMaxSendBatch> frames;
  log(Sprintf("TUN read buffer: %d bytes (simplified direct transmission)", size));
  while (running_) {
    if (!readAdapter(queue, queued ? ReadRounds(slots - queue.packets()) : 1) || queue.empty() || !running_) continue;
    // A connection that would make the send wait leaves the packets queued; the adapter is
    // read again meanwhile (dropping when the queue is full) instead of filling its ring.
    if (queued && !engine_->WaitSendable(kStallPoll)) continue;
    const size_t count = queue.Take(frames);
    Error err = engine_->SendSstpDataPackets(std::span<const std::span<const uint8_t>>(frames.data(), count));
    for (size_t i = 0; err.ok() && options_.verbose && i < count; ++i) {
      log(Sprintf("TUN -> SSTP (direct): %d bytes", frames[i].size() - kProtocolSize));
    }
    queue.Release();
    if (!err.ok() && running_) {
      log(Sprintf("Failed to send data via SSTP: %v", err));
      break;
    }
  }
  log("TUN -> SSTP data transmission stopped");
}

bool DataRelay::readAdapter(FlowQueue& queue, size_t rounds) {
  std::array<std::span<uint8_t>, kMaxBatch> reads;
  std::array<int, kMaxBatch> sizes{};
  for (size_t round = 0; round < rounds; ++round) {
    const bool wait = queue.empty();
    const uint64_t dropped_before = queue.dropped();
    const size_t room = queue.Reserve(kMaxBatch, reads);
    const std::span<const std::span<uint8_t>> buffers(reads.data(), room);
    auto n = wait ? adapter_->ReadBatch(buffers, sizes, static_cast<int>(kProtocolSize))
                  : adapter_->TryReadBatch(buffers, sizes, static_cast<int>(kProtocolSize));
    if (!n.ok()) {
      queue.EndReserve();
      if (running_) {
        log(Sprintf("Failed to read data from TUN: %v", n.error()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    }
    const bool have_local_ipv6 = !adapter_->localIPv6().empty();
    for (size_t i = 0; i < static_cast<size_t>(*n); ++i) {
      std::span<uint8_t> frame = reads[i].first(kProtocolSize + static_cast<size_t>(sizes[i]));
      const std::span<const uint8_t> packet = frame.subspan(kProtocolSize);
      const uint16_t protocol = ClassifyPacket(packet, have_local_ipv6);
      if (protocol == 0) {
        queue.Discard(i);
        continue;
      }
      frame[0] = static_cast<uint8_t>(protocol >> 8);
      frame[1] = static_cast<uint8_t>(protocol);
      queue.Commit(i, frame.size(), FlowQueue::FlowHash(packet));
    }
    queue.EndReserve();  // drops the queued packets whose slots the read took
    if (const uint64_t dropped = queue.dropped() - dropped_before; dropped > 0) {
      dropped_.fetch_add(dropped);
      engine_->CountDroppedPackets(dropped);
    }
    if (queue.bytes() > peak_queued_.load(std::memory_order_relaxed)) {
      peak_queued_.store(queue.bytes(), std::memory_order_relaxed);
    }
    if (static_cast<size_t>(*n) < room || !running_) break;
  }
  return true;
}

}  // namespace velora
