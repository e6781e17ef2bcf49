#include "desktop/tunnel/sstp_conn_reader.h"

#include <thread>

#include "desktop/tunnel/io_errors.h"

namespace velora {

// Reads through the buffered reader and stamps when the bytes of a frame arrived.
class SstpConnReader::TimedSource : public SstpByteSource {
 public:
  explicit TimedSource(SstpConnReader* owner) : owner_(owner) {}
  Error ReadFull(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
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
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
  });
}

void SstpConnReader::StopReading() { stop_->Cancel(); }

bool SstpConnReader::EndsTask(const Error& err) {
  return err.Is(kErrEOF) || err.Is(kErrUnexpectedEOF) || err.Is(kErrConnClosing) ||
         err.Is(kErrConnNotEstablished) || err.Is(kErrNetwork) || err.Is(kErrClosedConn);
}

void SstpConnReader::Run() {
  SstpPacketReader packets(options_.log.get(), options_.on_no_route);
  TimedSource source(this);
  while (!stop_->Done()) {
    frameReceivedAt_ = Clock::time_point{};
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
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !slot_.has_value() || stop_->Done(); });
      if (stop_->Done()) break;
      slot_ = std::move(result);
      cv_.notify_all();
    }
    if (terminal) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_closed_ = true;
    cv_.notify_all();
  }
  ReleaseThreadTlsState();
  done_->Cancel();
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
  cv_.wait(lock, [&] { return slot_.has_value() || frames_closed_ || stop_->Done() || (ctx && ctx->Done()); });
  if (slot_.has_value()) {
    SstpReadResult result = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return result;
  }
  if (frames_closed_ || stop_->Done()) return kErrConnClosing;
  return ctx->Err();
}

}  // namespace velora
