/*
 * Writes a session's control packets and IP packets to the relay stream from one pooled thread.
 * New builds the budget, queue and buffers, then starts RunPlain or RunBatched. Send puts a copy
 * into control_ and blocks on a mailbox, while Batch, BatchEach and TCPBatch hand packets to the
 * fair queue. The thread frames data in scratch_, writes through WriteAll, then runs releases and
 * answers mailboxes. mu_ guards control_ and stopped_; scratch_, gathered_ and controlBurst_
 * belong to the thread once it runs. Both loops end in Stopped, which answers the senders left
 * over and lets Wait return.
 */
#include "ternwick/exit/session_writer.h"

#include "ternwick/exit/codes.h"
#include "ternwick/internal/ppp/frame.h"
#include "ternwick/internal/sstp/errors.h"
#include "ternwick/internal/sstp/packet.h"

namespace velora::ternwick::exit {
namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kDataHeader = sstp::kIPDataHeaderSize;
// Gathering stops only once the limit is reached, so a buffer at 61439 bytes still takes one more
// frame; the sum leaves room for that overrun.
static_assert(kPlainGatherBytes + kDataHeader + sstp::kMaxPacketSize <= size_t(kWriterReserve),
              "the plain gather buffer must fit the writer's reservation");

// The SSTP and PPP headers of an IP packet of `n` bytes, the protocol by its version.
void PutDataHeader(uint8_t* p, size_t n, uint8_t first_byte) {
  // The high nibble decides: 0x60 gives 6 and IPv6, 0x45 gives 4 and IPv4. Any other value is also
  // sent as IPv4.
  sstp::PutIPDataHeader(p, n, (first_byte >> 4) == 6 ? ppp::kProtoIPv6 : ppp::kProtoIPv4);
}

// Bytes 2 and 3 are read as one big-endian length that must equal the span's size: an 8-byte
// packet needs 0 and 8 there, and 0 and 9 is refused.
bool LooksLikeSstpPacket(std::span<const uint8_t> p) {
  return p.size() >= 4 && p.size() <= sstp::kMaxPacketSize && p[0] == sstp::kVersion && (p[1] == 0 || p[1] == 1) &&
         (static_cast<size_t>(p[2]) << 8 | p[3]) == p.size();
}

}  // namespace

std::shared_ptr<SessionWriter> SessionWriter::New(const Ctx& ctx, std::shared_ptr<RelayStream> conn,
                                                  std::function<void()> fail, WriterSettings settings) {
  if (!ctx || ctx->Done() || !conn || !fail) return nullptr;
  // The writer ends its own context when it goes, never the caller's.
  std::shared_ptr<SessionWriter> w(
      new SessionWriter(Context::WithCancel(ctx), std::move(conn), std::move(fail), std::move(settings)));
  const auto& s = w->settings_;
  w->budget_ = s.hostBudget ? packetgateway::Budget::NewChild(s.hostBudget, s.limits.MemoryBytes)
                            : packetgateway::Budget::NewRoot(s.limits.MemoryBytes);
  if (!w->budget_ || !w->budget_->Reserve(kWriterReserve)) return nullptr;
  w->queue_ = packetgateway::FairQueue::NewFairQueueWithResources(w->budget_, s.limits.OutputBytes,
                                                                  s.limits.FlowOutputBytes, s.sendProfile,
                                                                  s.resourceProfile, s.diagnostics);
  if (!w->queue_) {
    // Each early return gives back what was reserved so far, so a refused writer leaves nothing
    // charged to the host budget.
    w->budget_->Release(kWriterReserve);
    return nullptr;
  }
  if (s.diagnostics) w->diagnostics_ = std::make_unique<writerDiagnosticsState>();
  w->batched_ = s.resourceProfile != 0;
  if (w->batched_) {
    if (!w->budget_->Reserve(kBatchedReserve)) {
      w->queue_->Close();
      w->budget_->Release(kWriterReserve);
      return nullptr;
    }
    w->scratch_.reserve(kBatchBytes);
  } else {
    w->scratch_.reserve(kPlainGatherBytes + kDataHeader + sstp::kMaxPacketSize);
  }
  SessionWriter* raw = w.get();
  // Started last, because the loops read queue_, diagnostics_ and batched_ without a lock. The raw
  // pointer adds no reference to the writer; the destructor joins the thread before the members
  // go.
  w->thread_ = PooledThread([raw] { raw->batched_ ? raw->RunBatched() : raw->RunPlain(); });
  return w;
}

SessionWriter::~SessionWriter() {
  ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
}

void SessionWriter::Wait() { done_->Wait(); }

Error SessionWriter::Send(std::span<const uint8_t> packet) {
  if (batched_ && !LooksLikeSstpPacket(packet)) return sstp::kErrSstpFrameInvalid;
  auto ack = std::make_shared<Mailbox<Error>>();
  // Ends with the writer's context or with done_, whichever comes first, so a sender can't stay
  // blocked after the thread has left its loop.
  Ctx waiter = Context::WithCancel(ctx_);
  ScopedOnDone stop(done_, [waiter] { waiter->Cancel(); });
  {
    // Declared before the lock, so mu_ is released before this hook is destroyed; its callback
    // takes mu_ too.
    ScopedOnDone wake(waiter, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return control_.size() < kControlSlots || stopped_ || waiter->Done(); });
    if (stopped_ || waiter->Done()) return CodeError(kClosed);
    control_.push_back(Unit{std::vector<uint8_t>(packet.begin(), packet.end()), ack, 0, nullptr});
  }
  // The thread sleeps on the queue's signal and not on cv_, which only senders wait on. Raising it
  // after the push means the woken thread finds the unit.
  queue_->Ready().Raise();  // wakes the writer when it waits for data
  std::optional<Error> outcome = ack->Take(waiter);
  // The wait may end by cancellation just as the result arrives, so the mailbox is checked once
  // more. "closed" therefore means no result was seen, not that the packet stayed off the wire.
  if (!outcome) outcome = ack->TryTake();
  if (!outcome) return CodeError(kClosed);
  return *outcome;
}

bool SessionWriter::Batch(packetgateway::OutputBatch batch) {
  if (ctx_->Done()) return false;
  return queue_->Enqueue(std::move(batch));
}

size_t SessionWriter::BatchEach(std::span<packetgateway::OutputBatch> batches) {
  if (ctx_->Done()) {
    // Refusals are counted in packets, not batches: four batches of 16 give 64.
    size_t all = 0;
    for (const packetgateway::OutputBatch& b : batches) all += b.Packets.size();
    return all;
  }
  return queue_->EnqueueEach(batches);
}

bool SessionWriter::TCPBatch(const Ctx& ctx, packetgateway::OutputBatch batch) {
  if (!ctx) return false;
  return queue_->EnqueueWait(ctx, std::move(batch));
}

std::optional<SessionWriter::Unit> SessionWriter::TakeControl() {
  std::lock_guard<std::mutex> lock(mu_);
  if (control_.empty()) return std::nullopt;
  Unit u = std::move(control_.front());
  control_.pop_front();
  cv_.notify_all();
  return u;
}

std::optional<SessionWriter::Unit> SessionWriter::TakeData() {
  std::optional<packetgateway::FairQueue::Popped> popped = queue_->Pop();
  if (!popped) return std::nullopt;
  // Read before the move below empties the packet. It is the IP size without the header, which is
  // what bytes_ adds up.
  const int64_t n = static_cast<int64_t>(popped->packet.size());
  return Unit{std::move(popped->packet), nullptr, n, std::move(popped->release)};
}

std::optional<SessionWriter::Unit> SessionWriter::TakeReady() {
  if (ctx_->Done()) return std::nullopt;
  // After 8 control units in a row data gets the first try. With 20 control units and enough data
  // waiting, the order is 8 control, 1 data, 8 control, 1 data, 4 control. If no data is there,
  // control goes on and the count stays at 8, so the next call tries data first again.
  if (controlBurst_ >= kControlBurst) {
    if (auto data = TakeData()) {
      controlBurst_ = 0;
      return data;
    }
  }
  if (auto control = TakeControl()) {
    controlBurst_ = std::min(controlBurst_ + 1, kControlBurst);
    return control;
  }
  if (auto data = TakeData()) {
    controlBurst_ = 0;
    return data;
  }
  return std::nullopt;
}

// Goes on after partial writes: of 100 bytes, a call that takes 60 is followed by one for 40.
// `written` is also valid on failure, and callers use it to tell which frames went out whole. The
// deadline is set once by the caller and covers all the calls.
Error SessionWriter::WriteAll(std::span<const uint8_t> bytes, size_t* written) {
  *written = 0;
  while (*written < bytes.size()) {
    const auto started = diagnostics_ ? Steady::now() : Steady::time_point{};
    auto n = conn_->Write(bytes.subspan(*written));
    if (diagnostics_) {
      lastWant_ = int64_t(bytes.size() - *written);
      lastReturned_ = n.ok() ? int64_t(*n) : 0;
      lastCallFailed_ = !n.ok();
      diagnostics_->recordWrite(lastReturned_, lastWant_, Steady::now() - started, !n.ok());
    }
    if (!n.ok()) return n.error();
    // A call that succeeds with 0 bytes would loop forever, and a count above the request would
    // run past the span, so both end the write.
    if (*n == 0 || *n > bytes.size() - *written) return sstp::kErrShortWrite;
    *written += *n;
  }
  return Error();
}

void SessionWriter::noteFailure(Steady::time_point started, uint32_t dataFrames, uint32_t controlFrames, size_t wire,
                                size_t written, uint32_t complete, uint32_t stage, const Error& err) {
  writerFailure f;
  f.batched = batched_;
  f.stage = stage;
  f.batchStarted = started;
  f.deadline = started + settings_.writeDeadline;
  f.wireBytes = wire;
  f.writtenBytes = written;
  f.dataFrames = dataFrames;
  f.controlFrames = controlFrames;
  f.completeFrames = complete;
  f.wantBytes = lastWant_;
  f.returnedBytes = lastReturned_;
  // Stage 3 is the write itself. There the error came either from the stream's call or from
  // WriteAll's own check of the returned count; the last-call fields tell which. At earlier stages
  // they may describe an older write, so both flags stay false.
  f.originalWriteError = stage == 3 && lastCallFailed_;
  f.synthesizedShortWrite = stage == 3 && !lastCallFailed_;
  f.err = err;
  diagnostics_->recordFailure(f, ctx_);
}

void SessionWriter::RunPlain() {
  for (;;) {
    if (ctx_->Done()) break;
    std::optional<Unit> unit = TakeControl();
    if (!unit) unit = TakeData();
    if (!unit) {
      // A wake only means that something may be ready, so the loop takes again from the top; a
      // false result ends it.
      if (!queue_->Ready().Wait(ctx_)) break;
      continue;
    }
    const auto started = Steady::now();
    (void)conn_->SetWriteDeadline(started + settings_.writeDeadline);
    if (unit->ipBytes > 0) {
      if (WriteGathered(std::move(*unit), started)) break;
      continue;
    }
    size_t written = 0;
    Error err = WriteAll(unit->raw, &written);
    if (diagnostics_) {
      diagnostics_->recordFrame(0, Steady::now() - started, bool(err));
      if (err) noteFailure(started, 0, 1, unit->raw.size(), written, 0, 3, err);
    }
    if (unit->release) unit->release();
    if (unit->ack) unit->ack->Put(err);
    if (err) {
      fail_();
      break;
    }
  }
  Stopped();
}

// Data that is already queued behind the first packet leaves in the same write (up to
// kPlainGatherBytes, and only while no control unit waits, which still goes first): one
// TLS record and one system call for a burst instead of one per packet.
bool SessionWriter::WriteGathered(Unit first, Steady::time_point started) {
  std::vector<Unit>& units = gathered_;
  units.push_back(std::move(first));
  scratch_.clear();
  for (;;) {
    const Unit& u = units.back();
    const size_t at = scratch_.size();
    scratch_.resize(at + kDataHeader + u.raw.size());
    PutDataHeader(scratch_.data() + at, u.raw.size(), u.raw[0]);
    std::copy(u.raw.begin(), u.raw.end(), scratch_.begin() + std::ptrdiff_t(at + kDataHeader));
    if (scratch_.size() >= kPlainGatherBytes || units.size() >= kPlainGatherFrames || ControlWaiting()) break;
    std::optional<Unit> more = TakeData();
    if (!more) break;
    units.push_back(std::move(*more));
  }
  size_t written = 0;
  Error err = WriteAll(scratch_, &written);
  if (diagnostics_) {
    const auto took = Steady::now() - started;
    uint32_t complete = 0;
    size_t through = 0;
    for (const Unit& u : units) {
      through += kDataHeader + u.raw.size();
      complete += through <= written;
      diagnostics_->recordFrame(u.ipBytes, took, err && through > written);
    }
    if (err) noteFailure(started, uint32_t(units.size()), 0, scratch_.size(), written, complete, 3, err);
  }
  size_t end = 0;
  for (Unit& u : units) {
    end += kDataHeader + u.raw.size();
    // A failed write may still have sent whole frames. With three frames of 108 bytes and 250
    // written, the ends are 108, 216 and 324, so the first two count and the third does not.
    // Release runs for all three.
    if (!err || end <= written) {
      bytes_.fetch_add(u.ipBytes, std::memory_order_relaxed);
      packets_.fetch_add(1, std::memory_order_relaxed);
    }
    if (u.release) u.release();
  }
  units.clear();
  scratch_.clear();
  if (err) fail_();
  return bool(err);
}

bool SessionWriter::ControlWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return !control_.empty();
}

void SessionWriter::RunBatched() {
  // Closes the stream when the context ends, even while this thread is inside a write. RunPlain
  // has no such hook.
  ScopedOnDone closeOnEnd(ctx_, [conn = conn_] { conn->Close(); });
  struct Framed {
    Unit unit;
    size_t end = 0;
  };
  std::vector<Framed> frames;
  frames.reserve(kBatchFrames);
  // Data gets its header here, while control units are complete packets already and are copied as
  // they are. `end` is the offset just past the frame in the batch, later compared with the bytes
  // written.
  auto append = [&](Unit u) {
    if (u.ipBytes > 0) {
      const size_t at = scratch_.size();
      scratch_.resize(at + kDataHeader);
      PutDataHeader(scratch_.data() + at, u.raw.size(), u.raw[0]);
    }
    scratch_.insert(scratch_.end(), u.raw.begin(), u.raw.end());
    frames.push_back(Framed{std::move(u), scratch_.size()});
  };
  for (;;) {
    std::optional<Unit> first = TakeReady();
    if (!first) {
      if (ctx_->Done() || !queue_->Ready().Wait(ctx_)) break;
      continue;
    }
    append(std::move(*first));
    // Room is checked before taking, since a unit once taken is not put back. The test asks for at
    // least kMaxPacketSize free bytes, whatever the next unit's size.
    while (kBatchBytes - scratch_.size() > sstp::kMaxPacketSize - 1 && frames.size() < kBatchFrames) {
      std::optional<Unit> more = TakeReady();
      if (!more) break;
      append(std::move(*more));
    }
    const auto started = Steady::now();
    // If the context ended while units were gathered, nothing is written, but they still take the
    // failure path: releases run, senders get the error and fail_ is called.
    Error err = ctx_->Err();
    uint32_t stage = 1;
    size_t written = 0;
    if (!err) stage = 2, err = conn_->SetWriteDeadline(started + settings_.writeDeadline);
    if (!err) stage = 3, err = WriteAll(scratch_, &written);
    if (diagnostics_) {
      uint32_t data = 0, control = 0, complete = 0;
      const auto took = Steady::now() - started;
      for (const Framed& f : frames) {
        (f.unit.ipBytes > 0 ? data : control)++;
        complete += f.end <= written;
        diagnostics_->recordFrame(f.unit.ipBytes, took, err && f.end > written);
      }
      if (err) noteFailure(started, data, control, scratch_.size(), written, complete, stage, err);
    }
    for (Framed& f : frames) {
      if (!err || f.end <= written) {
        if (f.unit.ipBytes > 0) {
          bytes_.fetch_add(f.unit.ipBytes, std::memory_order_relaxed);
          packets_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (f.unit.release) f.unit.release();
      // Every sender in the batch gets the batch's result, so a control unit that went out whole
      // before a later failure also reports the error.
      if (f.unit.ack) f.unit.ack->Put(err);
    }
    frames.clear();
    scratch_.clear();
    if (err) {
      fail_();
      break;
    }
  }
  Stopped();
}

void SessionWriter::Stopped() {
  queue_->Close();
  budget_->Release(kWriterReserve);
  if (batched_) budget_->Release(kBatchedReserve);
  std::deque<Unit> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set in the same locked step that empties control_, so no Send can add a unit afterwards that
    // nobody would answer. The mailboxes are filled after mu_ is released.
    stopped_ = true;
    left.swap(control_);
  }
  cv_.notify_all();
  for (Unit& u : left) u.ack->Put(CodeError(kClosed));
  // Comes last, so that when Wait returns the reservations are released and the remaining senders
  // have their answer.
  done_->Cancel();
}

}  // namespace velora::ternwick::exit
