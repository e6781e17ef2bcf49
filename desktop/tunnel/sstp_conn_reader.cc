#include "desktop/tunnel/sstp_conn_reader.h"

#include <array>
#include <thread>

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_wire.h"

namespace velora {
namespace {

std::atomic<size_t> g_runningTasks{0};

}  // namespace

// Reads through the buffered reader and stamps when the bytes of a frame arrived.
class SstpConnReader::TimedSource : public SstpByteSource {
 public:
  explicit TimedSource(SstpConnReader* owner) : owner_(owner) {}
  Error ReadFull(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      if (owner_->pendingReadError_ && owner_->reader_->Buffered() == 0) {
        // The short way's read failed: the packet reader meets that failure where it
        // would have read.
        Error err = std::exchange(owner_->pendingReadError_, Error());
        if (done > 0 && err == kErrEOF) err = kErrUnexpectedEOF;
        return owner_->options_.normalize ? owner_->options_.normalize(err) : err;
      }
      const bool had_buffered = owner_->reader_->Buffered() > 0;
      Result<size_t> n = owner_->reader_->Read(out.subspan(done));
      if (!n.ok()) {
        Error err = (done > 0 && n.error() == kErrEOF) ? kErrUnexpectedEOF : n.error();
        return owner_->options_.normalize ? owner_->options_.normalize(err) : err;
      }
      if (!had_buffered || owner_->bufferReceivedAt_ == Clock::time_point{}) {
        owner_->bufferReceivedAt_ = Clock::now();
      }
      if (owner_->frameReceivedAt_ == Clock::time_point{}) owner_->frameReceivedAt_ = owner_->bufferReceivedAt_;
      done += *n;
    }
    return Error();
  }

 private:
  SstpConnReader* owner_;
};

SstpConnReader::SstpConnReader(std::shared_ptr<TlsConn> conn, std::shared_ptr<BufferedReader> reader,
                               uint64_t generation, Options options)
    : conn_(std::move(conn)), reader_(std::move(reader)), generation_(generation), options_(std::move(options)) {
  // A stop wakes a consumer waiting for a result and the task waiting to hand one over.
  stop_->OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
}

void SstpConnReader::StartReading() {
  std::call_once(stream_once_, [this] {
    started_ = true;
    g_runningTasks.fetch_add(1, std::memory_order_relaxed);
    std::thread([self = shared_from_this()]() mutable {
      self->Run();
      // The end is told only once the task holds nothing: the reader (and with it the
      // connection) may end right here, and whoever waits for the end goes on to
      // release what the connection used.
      Ctx done = self->done_;
      self.reset();
      ReleaseThreadTlsState();
      g_runningTasks.fetch_sub(1, std::memory_order_relaxed);
      done->Cancel();
    }).detach();
  });
}

size_t SstpConnReader::RunningTasksForTest() { return g_runningTasks.load(std::memory_order_relaxed); }

void SstpConnReader::StopReading() { stop_->Cancel(); }

bool SstpConnReader::EndsTask(const Error& err) {
  return err.Is(kErrEOF) || err.Is(kErrUnexpectedEOF) || err.Is(kErrConnClosing) ||
         err.Is(kErrConnNotEstablished) || err.Is(kErrNetwork) || err.Is(kErrClosedConn);
}

SstpConnReader::ShortWay SstpConnReader::ShortWayState(const SstpPacketReader& packets) {
  if (!options_.deliver_data || packets.protocol_errors() != 0) return ShortWay::kShut;
  if (options_.log && options_.log->Enabled(TunnelLogLevel::kDebug)) return ShortWay::kShut;
  std::lock_guard<std::mutex> lock(mu_);
  return !slot_.has_value() && !consumer_holds_ ? ShortWay::kOpen : ShortWay::kBusy;
}

bool SstpConnReader::DeliverBuffered(const SstpPacketReader& packets, std::optional<SstpReadResult>* failure) {
  const std::span<const uint8_t> bytes = reader_->Peek();
  auto length_at = [&](size_t at) { return static_cast<size_t>((bytes[at + 2] << 8) | bytes[at + 3]); };
  std::array<std::span<const uint8_t>, kMaxBatch> frames;
  size_t scanned = 0;
  const ShortWay way = ShortWayState(packets);
  const size_t count = way == ShortWay::kOpen ? ScanDataPackets(bytes, frames, &scanned) : 0;
  if (count == 0 && way == ShortWay::kBusy && bytes.size() >= wirenumbers::kHeaderSize && bytes[0] == wirenumbers::kVersion &&
      bytes[1] == wirenumbers::kDataFlag && length_at(0) > wirenumbers::kHeaderSize && length_at(0) <= bytes.size()) {
    // A data packet waits behind what the consumer has not finished: it may take the
    // short way only after that, so the task waits for the consumer instead of queueing
    // it behind (a consumer that stops asking would hold the queue's one place anyway).
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return (!slot_.has_value() && !consumer_holds_) || stop_->Done(); });
    return !stop_->Done();
  }
  if (count == 0) {
    // Nothing to deliver. The next read of the connection happens here when nothing is
    // waiting or only the head of a data packet that fits the buffer, so that what it
    // brings can still take the short way; anything else is the packet reader's.
    const size_t waiting = bytes.size();
    const bool data_head =
        waiting == 0 || (bytes[0] == wirenumbers::kVersion && (waiting < 2 || bytes[1] == wirenumbers::kDataFlag) &&
                         (waiting < wirenumbers::kHeaderSize || (length_at(0) > waiting && length_at(0) <= reader_->Capacity())));
    if (!data_head) return false;
    if (waiting > 0 && headReceivedAt_ == Clock::time_point{}) headReceivedAt_ = bufferReceivedAt_;
    if (Error err = reader_->FillMore()) {
      pendingReadError_ = err;
      return false;
    }
    bufferReceivedAt_ = Clock::now();
    return true;
  }
  Error err;
  const size_t taken = std::min(options_.deliver_data(std::span<const std::span<const uint8_t>>(frames.data(), count), &err), count);
  uint64_t taken_bytes = 0;
  for (size_t i = 0; i < taken; ++i) taken_bytes += frames[i].size() + wirenumbers::kHeaderSize;
  reader_->Discard(taken_bytes);
  if (taken > 0) {
    headReceivedAt_ = Clock::time_point{};
    delivered_.fetch_add(taken, std::memory_order_relaxed);
    if (options_.on_packets) options_.on_packets(taken, taken_bytes);
  }
  if (err) {
    failure->emplace();
    (*failure)->err = err;
    (*failure)->dispatchFailed = true;
    return false;
  }
  return taken == count;
}

bool SstpConnReader::Post(SstpReadResult result) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !slot_.has_value() || stop_->Done(); });
  if (stop_->Done()) return false;
  slot_ = std::move(result);
  cv_.notify_all();
  return true;
}

void SstpConnReader::Run() {
  SstpPacketReader packets(options_.log.get(), options_.on_no_route);
  TimedSource source(this);
  while (!stop_->Done()) {
    std::optional<SstpReadResult> failure;
    if (DeliverBuffered(packets, &failure)) continue;
    if (failure) {
      Post(std::move(*failure));
      break;
    }
    frameReceivedAt_ = std::exchange(headReceivedAt_, Clock::time_point{});
    SstpReadResult result;
    Result<SstpPacket> packet = packets.Next(source);
    result.receivedAt = frameReceivedAt_;
    if (packet.ok()) {
      if (options_.on_packet) options_.on_packet(packet->length);
      result.msgType = packet->type;
      result.data = std::move(packet->payload);
    } else {
      result.err = packet.error();
    }
    const bool terminal = result.err && EndsTask(result.err);
    if (!Post(std::move(result)) || terminal) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_closed_ = true;
    cv_.notify_all();
  }
}

Result<SstpReadResult> SstpConnReader::Receive(const Ctx& ctx) {
  StartReading();
  std::optional<ScopedOnDone> wake;
  if (ctx) {
    wake.emplace(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (std::exchange(consumer_holds_, false)) cv_.notify_all();  // the task may wait for this
  cv_.wait(lock, [&] { return slot_.has_value() || frames_closed_ || stop_->Done() || (ctx && ctx->Done()); });
  if (slot_.has_value()) {
    SstpReadResult result = std::move(*slot_);
    slot_.reset();
    consumer_holds_ = true;
    cv_.notify_all();
    return result;
  }
  if (frames_closed_ || stop_->Done()) return kErrConnClosing;
  return ctx->Err();
}

}  // namespace velora
