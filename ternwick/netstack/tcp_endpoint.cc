// Endpoint construction, the passive handshake, the user calls and the hooks for the
// TIME-WAIT reuse extension.
#include "ternwick/netstack/tcp_endpoint.h"

#include <algorithm>

#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/tcp_constants.h"

namespace velora::netstack {

using namespace std::chrono_literals;
using namespace tcp_internal;
using std::chrono::nanoseconds;

// kInitial, kSynRecv, kClose and kError fall to the default. The handshake counts every listed
// state as success, and Read and the window updates send ACKs only in these states.
bool IsConnectedState(TCPState s) {
  switch (s) {
    case TCPState::kEstablished:
    case TCPState::kFinWait1:
    case TCPState::kFinWait2:
    case TCPState::kTimeWait:
    case TCPState::kCloseWait:
    case TCPState::kLastAck:
    case TCPState::kClosing:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<Endpoint> Endpoint::NewPassive(std::shared_ptr<Stack> stack, const HandshakeParams& p) {
  return std::make_shared<Endpoint>(Private{}, std::move(stack), p);
}

// Sets up everything the handshake needs from the client's SYN and the stack's options, but sends
// nothing and registers nothing. The order matters: iss_ must be final before the send variables
// copy it, mss_ before congestion control takes it, and ts_offset_ before TsNowLocked is called
// for the SYN-ACK.
Endpoint::Endpoint(Private, std::shared_ptr<Stack> stack, const HandshakeParams& p)
    : stack_(std::move(stack)), id_(p.id) {
  const TCPStackOptions opts = stack_->TCPOptions();
  const bool v4 = id_.local.is_v4();
  irs_ = p.irs;
  rcv_nxt_ = irs_ + 1;
  rcv_buf_size_ = p.receive_buffer > 0 ? p.receive_buffer : opts.receive.def;
  snd_buf_size_ = opts.send.def;
  rcv_buf_.set_limit(size_t(rcv_buf_size_));
  snd_buf_.set_limit(size_t(snd_buf_size_));
  // The IP and TCP headers without options take 20 + 20 bytes on IPv4 and 40 + 20 on IPv6, so an
  // MTU of 1500 gives 1460 or 1440.
  const uint32_t link_mss = stack_->LinkMTU() - (v4 ? 40 : 60);
  // A SYN without an MSS option falls back to the protocol default of its IP version.
  const uint32_t peer_mss = std::max(p.syn_options.mss ? uint32_t(p.syn_options.mss) : (v4 ? 536u : 1220u), kMinPeerMSS);
  sack_ok_ = opts.sack && p.syn_options.sack_permitted;
  ts_ok_ = p.syn_options.has_ts;
  ts_recent_ = p.syn_options.tsval;
  // A negative value means the SYN carried no window scale option; scaling then stays off in both
  // directions, since both sides have to offer it.
  if (p.syn_options.wscale >= 0) {
    snd_wscale_ = p.syn_options.wscale;
    // The scale cannot change later, so it is chosen for the largest size the buffer may reach,
    // not its present one. For 4 MiB, 4194304 >> 6 is 65536, still above 65535, so the shift is 7.
    rcv_wscale_ = WindowScaleFor(std::max(opts.receive.max, rcv_buf_size_));
  }
  path_mss_ = link_mss;
  // With timestamps a 1460-byte MSS leaves 1448 bytes of payload per segment.
  mss_ = std::max<uint32_t>(std::min(peer_mss, link_mss) - (ts_ok_ ? kTimestampLen : 0), 64);

  iss_ = stack_->options().test_iss ? *stack_->options().test_iss : stack_->GenerateISN(id_);
  handshake_reuse_ = p.reuse;
  if (p.reuse) {
    // The new connection's sequence space starts above the old one's (no old duplicate
    // can be taken for new data).
    Seq min = p.reuse->MinimumISS();
    // Equality counts too: a minimum of 1000 and a generated ISN of 1000 give 1001. The comparison
    // is made in sequence space, so it holds across the 32-bit wrap.
    if (SeqLE(iss_, min)) iss_ = min + 1;
  }
  // The SYN itself takes iss_, so it is outstanding until acknowledged and the first payload byte
  // goes out at iss_ + 1.
  snd_una_ = iss_;
  snd_nxt_ = snd_max_ = buf_seq_ = iss_ + 1;
  // Taken as it stands, because the window in a SYN is never scaled; HandleSynRecvLocked applies
  // the shift from the handshake's ACK on.
  snd_wnd_ = p.syn_window;
  snd_wl1_ = irs_;
  snd_wl2_ = iss_;
  highest_sack_ = snd_una_;
  cc_ = CongestionControl::New(opts.congestion, mss_);
  // A name the factory does not know falls back to reno, so cc_ can be used without a check
  // afterwards.
  if (!cc_) cc_ = CongestionControl::New("reno", mss_);
  // A test stack fixes its timestamps' offset with its sequence numbers (a fuzzer's
  // input then replays alike, and no keyed hash is spent per connection).
  ts_offset_ = stack_->options().test_iss
                   ? *stack_->options().test_iss
                   : stack_->GenerateISN(TupleKey{id_.remote, id_.remote_port, id_.local, id_.local_port});
  rto_ = stack_->options().initial_rto;
  forwarder_ = p.forwarder;
  reuse_provider_ = p.reuse_provider;

  // Built once and kept, tsval included, because each retransmission has to repeat the same
  // options. It announces the link's own limit, not the smaller value agreed in mss_.
  synack_options_.mss = uint16_t(std::min<uint32_t>(link_mss, 65535));
  synack_options_.wscale = p.syn_options.wscale >= 0 ? rcv_wscale_ : -1;
  synack_options_.sack_permitted = sack_ok_;
  synack_options_.has_ts = ts_ok_;
  synack_options_.tsval = ts_ok_ ? TsNowLocked() : 0;
  synack_options_.tsecr = ts_recent_;
}

Endpoint::~Endpoint() { stack_->CancelTimer(timer_slot_); }

// The sum wraps modulo 2^32, so timestamps may only be compared or subtracted as unsigned 32-bit
// values.
uint32_t Endpoint::TsNowLocked() const { return MillisNow() + ts_offset_; }

// ---------------------------------------------------------------- handshake

Error Endpoint::RunHandshake() {
  // Keeps the endpoint alive through the wait below, even if every other owner lets go meanwhile.
  auto self = shared_from_this();
  if (handshake_reuse_) {
    forwarder_handoff_.store(1);
    // Suspend comes before registration because the old endpoint holds the same tuple; its
    // ReuseSuspend takes it out of the stack's table. Suspend and Finish are both called without
    // this endpoint's mu_.
    if (!handshake_reuse_->Suspend()) {
      handshake_reuse_->Finish(false);
      Lock l(mu_);
      TerminateLocked(TCPState::kClose, kErrConnectionAborted);
      return kErrConnectionAborted;
    }
  }
  Lock l(mu_);
  if (Error err = BeginHandshakeLocked()) {
    l.unlock();
    if (handshake_reuse_) handshake_reuse_->Finish(false);
    return err;
  }
  // This wait has no timeout of its own. It ends when the client's ACK, a reset, Close, Abort or
  // another termination moves the state on.
  cv_.wait(l, [&] { return state_ != TCPState::kSynRecv; });
  // The state may be past kEstablished by the time this thread wakes, for example when a FIN came
  // with the ACK, so any connected state is a success.
  const bool ok = IsConnectedState(state_);
  Error err = ok ? Error() : (error_ ? error_ : kErrConnectionAborted);
  l.unlock();
  if (handshake_reuse_) {
    handshake_reuse_->Finish(ok);
    forwarder_handoff_.store(0);
  }
  return err;
}

// The variant that does not block: it returns once the SYN-ACK is on its way, and the outcome
// shows later in the state.
Error Endpoint::StartHandshake() {
  if (handshake_reuse_) return kErrConnectionAborted;  // a reuse settles when its handshake ends
  Lock l(mu_);
  return BeginHandshakeLocked();
}

Error Endpoint::BeginHandshakeLocked() {
  // Registration precedes the SYN-ACK, since the client's ACK can come back at once and must find
  // this endpoint.
  if (Error err = stack_->Register(shared_from_this())) {
    TerminateLocked(TCPState::kClose, kErrConnectionAborted);
    return kErrConnectionAborted;
  }
  registered_ = true;
  SendSynAckLocked();
  rto_deadline_ = std::chrono::steady_clock::now() + rto_;
  // Start of the round-trip measurement used when the client echoes no timestamp.
  rtt_time_ = std::chrono::steady_clock::now();
  ArmLocked();
  FlushLocked();
  return Error();
}

void Endpoint::SendSynAckLocked() {
  OutSegment s;
  s.seq = iss_;
  s.ack = rcv_nxt_;
  s.flags = kSYN | kACK;
  // The SYN-ACK carries an unscaled window (RFC 7323 section 2.2).
  s.window = uint16_t(std::min<int64_t>(rcv_buf_size_, 65535));
  s.opts = synack_options_;  // identical on every retransmission
  // The right edge of the window the peer knows; MaybeWindowUpdateLocked measures from it how much
  // the peer may still send.
  rcv_adv_ = rcv_nxt_ + s.window;
  out_.push_back(BuildSegment(id_, s));
  ++stats_.segments_sent;
  last_send_ = std::chrono::steady_clock::now();
}

// Takes segments that arrive before the handshake is complete. Only an ACK of exactly iss_ + 1
// establishes the connection.
void Endpoint::HandleSynRecvLocked(const Segment& seg) {
  if (seg.has(kRST)) {
    // A reset counts only inside the receive window and is otherwise ignored. The width is at
    // least 1, so a reset at exactly rcv_nxt_ is always accepted.
    if (SeqInRange(seg.seq, rcv_nxt_, rcv_nxt_ + std::max<uint32_t>(1, uint32_t(rcv_buf_size_)))) {
      TerminateLocked(TCPState::kError, kErrConnectionRefused);
    }
    return;
  }
  if (seg.has(kSYN)) {
    if (!seg.has(kACK) && seg.seq == irs_) SendSynAckLocked();  // our SYN-ACK was lost
    return;
  }
  if (!seg.has(kACK)) return;
  if (seg.ack != iss_ + 1) {
    // The reset takes its sequence number from the wrong ACK, as a peer expects. The state stays
    // kSynRecv, so the right ACK can still complete the handshake.
    SendControlLocked(kRST, seg.ack);
    return;
  }
  snd_una_ = seg.ack;
  // Windows are scaled from here on: a field of 1000 with a shift of 7 means 128000 bytes.
  snd_wnd_ = uint32_t(seg.window) << snd_wscale_;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  rto_deadline_.reset();
  if (ts_ok_ && seg.opts.has_ts && seg.opts.tsecr) {
    // The SYN-ACK's tsval was fixed in the constructor, so an echo of it measures from that
    // moment.
    RttSampleLocked(std::chrono::milliseconds(TsNowLocked() - seg.opts.tsecr));
  } else if (synack_retries_ == 0) {
    // After a retransmission the ACK could answer either copy, so without a timestamp no sample is
    // taken.
    RttSampleLocked(std::chrono::steady_clock::now() - rtt_time_);
  }
  SetStateLocked(TCPState::kEstablished);
  // The handshake's ACK may already carry data or a FIN. They are handled only after the state
  // change, as for any later segment.
  if (!seg.payload.empty() || seg.has(kFIN)) HandleSynchronizedLocked(seg);
}

// ---------------------------------------------------------------- user calls

Result<size_t> Endpoint::Read(std::span<uint8_t> out) {
  Lock l(mu_);
  // Whether this read lent `out` to the stack; it is taken back before the lock is let go.
  struct Lending {
    Endpoint& ep;
    bool on = false;
    // Runs on every return path. Being declared after the lock, this object is destroyed first, so
    // the stack never sees a span whose reader has left.
    ~Lending() {
      if (!on) return;
      ep.lent_ = {};
      ep.lent_filled_ = 0;
    }
  } lending{*this};
  // The order of the checks is the contract: bytes already received are delivered before end of
  // stream, and end of stream is reported before an error or a local close.
  for (;;) {
    if (lending.on && lent_filled_ != 0) break;
    if (!rcv_buf_.empty()) break;
    if (fin_received_) return size_t{0};
    if (error_) return error_;
    if (state_ == TCPState::kClose) return size_t{0};
    if (user_closed_) return kErrClosedForReceive;
    // Reached only when nothing is ready, so a read into an empty span never blocks.
    if (out.empty()) return size_t{0};
    // One reader's span is lent at a time; further readers wait for the receive buffer.
    if (!lending.on && lent_.empty()) {
      lent_ = out;
      lending.on = true;
    }
    if (read_deadline_ != TimePoint{}) {
      // Checked after the data, so a read past its deadline still returns what is buffered.
      if (std::chrono::steady_clock::now() >= read_deadline_) return kErrTimeout;
      ++readers_waiting_;
      cv_.wait_until(l, read_deadline_);
    } else {
      ++readers_waiting_;
      cv_.wait(l);
    }
    --readers_waiting_;
  }
  // What the stack put in the lent buffer comes first; the receive buffer follows it.
  const size_t lent = lending.on ? lent_filled_ : 0;
  // Taken before the copy so that the update below can tell whether this read reopened the window.
  const uint32_t before = ReceiveWindowLocked();
  // With 16 bytes wanted, 10 already in the lent span and 100 buffered, 6 are copied and the read
  // returns 16.
  const size_t copied = std::min(out.size() - lent, rcv_buf_.size());
  rcv_buf_.CopyOut(0, out.subspan(lent, copied));
  rcv_buf_.Consume(copied);
  const size_t n = lent + copied;
  // Nothing more can arrive: the buffer's memory goes back at once, not when the
  // endpoint is destroyed (TIME-WAIT lasts a minute).
  if (rcv_buf_.empty() && (fin_received_ || !IsConnectedState(state_))) rcv_buf_.Release();
  if (std::exchange(ack_for_reader_, false) && segs_unacked_ != 0 && IsConnectedState(state_)) {
    SendAckLocked();  // the batch's ACK, with the window this read opened
  } else {
    MaybeWindowUpdateLocked(before);
  }
  ArmLocked();
  FlushLocked();
  return n;
}

void Endpoint::MaybeWindowUpdateLocked(uint32_t old_window) {
  if (!IsConnectedState(state_) || fin_received_) return;
  const uint32_t now_free = ReceiveWindowLocked();
  // What the peer may still send; it is zero once the data received has reached the advertised
  // edge.
  const uint32_t advertised = SeqGT(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  // A window the peer knows to be closed (or below one segment) reopens as soon as a
  // whole segment fits.
  const bool reopened = old_window < mss_ && now_free >= mss_ && advertised < mss_;
  // Otherwise only once the peer's window is down to half the buffer and the new one is
  // at least twice as large (and two segments more): a peer with more open keeps
  // sending, and the ACKs of that data carry the new window.
  const uint32_t step = uint32_t(std::min<int64_t>(rcv_buf_size_ / 2, 2 * int64_t(mss_)));
  // With a 65536-byte buffer and an MSS of 1460, step is 2920. If 20000 bytes are still
  // advertised, an update needs 40000 free; if 1000 are, the step decides and it needs 3920.
  const bool doubled = int64_t(advertised) <= rcv_buf_size_ / 2 && now_free >= 2 * uint64_t(advertised) &&
                       now_free >= advertised + step;
  if (reopened || doubled) SendAckLocked();
}

// Queues all of data or returns an error. On an error, bytes accepted earlier stay queued and are
// not reported. The lock is released while waiting for room, so concurrent writers can interleave.
Result<size_t> Endpoint::Write(std::span<const uint8_t> data) {
  Lock l(mu_);
  size_t written = 0;
  while (written < data.size()) {
    Result<size_t> n = WriteSomeLocked(l, data.subspan(written));
    if (!n.ok()) return n.error();
    written += *n;
  }
  return written;
}

Result<size_t> Endpoint::WriteSome(std::span<const uint8_t> data) {
  Lock l(mu_);
  if (data.empty()) return size_t{0};
  return WriteSomeLocked(l, data);
}

// Blocks only while the buffer is full, then accepts as much as fits. The caller's lock is passed
// in because the wait has to release it.
Result<size_t> Endpoint::WriteSomeLocked(Lock& l, std::span<const uint8_t> data) {
  for (;;) {
    if (error_) return error_;
    if (fin_queued_ || user_closed_ || (state_ != TCPState::kEstablished && state_ != TCPState::kCloseWait)) {
      return kErrClosedForSend;
    }
    // Signed on purpose: when SetSendBufferSize shrinks a full 8192-byte buffer to 4096, room is
    // -4096 and the writer waits.
    const int64_t room = snd_buf_size_ - int64_t(snd_buf_.size());
    if (room > 0) {
      const size_t n = std::min<size_t>(size_t(room), data.size());
      snd_buf_.Append(data.first(n));
      TrySendLocked();
      ArmLocked();
      FlushLocked();
      return n;
    }
    if (write_deadline_ != TimePoint{}) {
      if (std::chrono::steady_clock::now() >= write_deadline_) return kErrTimeout;
      write_cv_.wait_until(l, write_deadline_);
    } else {
      write_cv_.wait(l);
    }
  }
}

void Endpoint::SetReadDeadline(TimePoint t) {
  Lock l(mu_);
  read_deadline_ = t;
  // Sleeping readers must wake to pick up the new deadline, as their current wait still runs to
  // the old one.
  cv_.notify_all();
}

void Endpoint::SetWriteDeadline(TimePoint t) {
  Lock l(mu_);
  write_deadline_ = t;
  write_cv_.notify_all();
}

Error Endpoint::CloseWrite() {
  Lock l(mu_);
  if (error_) return error_;
  if (state_ != TCPState::kEstablished && state_ != TCPState::kCloseWait) {
    // Once the FIN is queued and the state has moved on, a repeated call succeeds.
    return fin_queued_ ? Error() : kErrClosedForSend;
  }
  // Later writes are refused from here on, while the bytes already buffered still go out ahead of
  // the FIN.
  fin_queued_ = true;
  TrySendLocked();
  ArmLocked();
  FlushLocked();
  return Error();
}

void Endpoint::Close() {
  Lock l(mu_);
  // Set before the wake-ups, so that blocked readers and writers find it when they recheck their
  // conditions.
  user_closed_ = true;
  cv_.notify_all();
  write_cv_.notify_all();
  switch (state_) {
    case TCPState::kEstablished:
    case TCPState::kCloseWait:
      if (!rcv_buf_.empty()) {
        // Unread data is discarded: the peer must learn that (RFC 2525 section 2.17).
        SendControlLocked(kRST, snd_nxt_);
        TerminateLocked(TCPState::kClose, kErrConnectionAborted);
        break;
      }
      fin_queued_ = true;
      TrySendLocked();
      break;
    case TCPState::kFinWait2:
      // The stack's FIN is already acknowledged, but the peer may never send its own, so the wait
      // is bounded now that nobody reads. A second Close does not extend it.
      if (!fw2_deadline_) fw2_deadline_ = std::chrono::steady_clock::now() + stack_->options().fin_wait2;
      break;
    case TCPState::kSynRecv:
      SendControlLocked(kRST, iss_ + 1);
      TerminateLocked(TCPState::kClose, kErrConnectionAborted);
      break;
    default:
      break;
  }
  ArmLocked();
  FlushLocked();
}

void Endpoint::Abort() {
  Lock l(mu_);
  switch (state_) {
    case TCPState::kClose:
    case TCPState::kError:
      break;
    case TCPState::kTimeWait:
      // Both FINs have been exchanged, so this ends without a reset and without an error.
      TerminateLocked(TCPState::kClose, Error());
      break;
    case TCPState::kSynRecv:
      SendControlLocked(kRST, iss_ + 1);
      TerminateLocked(TCPState::kError, kErrConnectionAborted);
      break;
    default:
      SendControlLocked(kRST, snd_nxt_);
      TerminateLocked(TCPState::kError, kErrConnectionAborted);
  }
  rcv_buf_.Release();  // an abort discards what was not read
  FlushLocked();
}

TCPState Endpoint::State() const {
  Lock l(mu_);
  return state_;
}

Error Endpoint::SetSendBufferSize(int64_t bytes) {
  const BufferRange r = stack_->TCPOptions().send;
  Lock l(mu_);
  snd_buf_size_ = std::clamp(bytes, r.min, r.max);
  snd_buf_.set_limit(size_t(snd_buf_size_));
  const int64_t used = int64_t(snd_buf_.size());
  if (credit_wake_) {
    if (fin_queued_ || used < snd_buf_size_) {
      // With credit wake, any free byte is enough to wake the writers.
      ++credit_resize_wakes_;
      write_cv_.notify_all();
    }
  } else if (snd_buf_size_ - used >= used / 2) {
    // Otherwise the free space must be at least half of what is queued. With a limit of 8192, 5000
    // queued bytes leave 3192 free and wake the writers; 6000 leave 2192 and do not.
    write_cv_.notify_all();
  }
  return Error();
}

Error Endpoint::SetReceiveBufferSize(int64_t bytes) {
  const BufferRange r = stack_->TCPOptions().receive;
  Lock l(mu_);
  const uint32_t before = ReceiveWindowLocked();
  // The window scale was fixed in the handshake: the buffer cannot outgrow it.
  const int64_t scale_max = int64_t(65535) << rcv_wscale_;
  // The scale limit is applied last and overrides the configured minimum: without scaling, a
  // request for 65536 ends at 65535.
  rcv_buf_size_ = std::min(std::clamp(bytes, r.min, r.max), scale_max);
  rcv_buf_.set_limit(size_t(rcv_buf_size_));
  MaybeWindowUpdateLocked(before);
  ArmLocked();
  FlushLocked();
  return Error();
}

bool Endpoint::ReaderWaiting() const {
  Lock l(mu_);
  return readers_waiting_ > 0;
}

int64_t Endpoint::SendBufferSize() const {
  Lock l(mu_);
  return snd_buf_size_;
}

int64_t Endpoint::ReceiveBufferSize() const {
  Lock l(mu_);
  return rcv_buf_size_;
}

int64_t Endpoint::SendQueueSize() const {
  Lock l(mu_);
  return int64_t(snd_buf_.size());
}

TCPInfo Endpoint::Info() const {
  Lock l(mu_);
  TCPInfo i;
  i.rtt = srtt_;
  i.rttvar = rttvar_;
  i.rto = rto_;
  i.state = state_;
  // The first match wins: fast recovery hides a timeout's recovery, and either hides mere
  // reordering signs.
  i.ca_state = in_recovery_ ? CongestionState::kRecovery
               : rto_recovery_ ? CongestionState::kLoss
               : dupacks_ || sacked_bytes_ ? CongestionState::kDisorder
                                           : CongestionState::kOpen;
  // Congestion control counts bytes, while callers get whole segments. An ssthresh of UINT32_MAX
  // is passed on undivided, so it stays recognizable.
  i.cwnd = cc_->cwnd() / mss_;
  i.ssthresh = cc_->ssthresh() == UINT32_MAX ? UINT32_MAX : cc_->ssthresh() / mss_;
  i.mss = mss_;
  i.ooo_blocks = uint32_t(ooo_.size());
  i.ooo_bytes = ooo_bytes_;
  // Counts capacities, not sizes, because a drained buffer can still hold its memory.
  uint64_t held = snd_buf_.capacity() + rcv_buf_.capacity() +
                  (ooo_.size() + sacked_.size()) * kBlockEntryBytes;
  for (const Packet& p : out_) held += p.capacity();
  i.held_bytes = held;
  return i;
}

TCPStats Endpoint::Stats() const {
  Lock l(mu_);
  return stats_;
}

void Endpoint::SetSendBufferCreditWake(bool on) {
  Lock l(mu_);
  // Only the rule changes here; writers already asleep are not woken by the switch.
  credit_wake_ = on;
}

// Everything is read under one hold of the lock, so the fields agree with each other.
SendQueueSnapshot Endpoint::SnapshotSendQueue() const {
  Lock l(mu_);
  const auto now = std::chrono::steady_clock::now();
  SendQueueSnapshot q;
  q.State = uint32_t(state_);
  q.SendClosed = fin_queued_ || user_closed_;
  q.SendCreditWakeEnabled = credit_wake_;
  q.SendCreditACKNotifications = credit_ack_wakes_;
  q.SendCreditResizeNotifications = credit_resize_wakes_;
  q.SendBufferBytes = snd_buf_size_;
  q.SndBufUsedBytes = int64_t(snd_buf_.size());
  // During the handshake only the fields set above are filled in; SenderPresent tells the caller
  // so.
  if (state_ == TCPState::kSynRecv || state_ == TCPState::kInitial) return q;
  q.SenderPresent = true;
  q.SndUna = snd_una_;
  q.SndNxt = snd_nxt_;
  q.UnackedSequenceBytes = snd_nxt_ - snd_una_;
  q.UnackedPayloadBytes = snd_nxt_ - snd_una_;
  if (fin_sent_ && SeqInRange(fin_seq_, snd_una_, snd_nxt_)) {
    q.UnackedFIN = true;
    // A FIN takes a sequence number but no payload. With SndUna 1000, SndNxt 1101 and the FIN at
    // 1100, 101 sequence numbers stand for 100 bytes.
    q.UnackedPayloadBytes -= 1;
  }
  // The buffer holds unacknowledged and unsent bytes together. The comparison keeps the unsigned
  // subtraction from wrapping.
  if (IsConnectedState(state_) && q.SndBufUsedBytes >= int64_t(q.UnackedPayloadBytes)) {
    q.UnsentPayloadKnown = true;
    q.UnsentPayloadBytes = uint64_t(q.SndBufUsedBytes) - q.UnackedPayloadBytes;
  }
  // The send buffer is one byte stream: segments are cut from it when sent.
  const uint64_t unsent = DataEndLocked() - snd_nxt_;
  // Rounded up, plus one for a FIN not yet sent: 3000 bytes at an MSS of 1460 count as 3, or 4
  // with the FIN.
  q.WriteListSegments = (snd_buf_.size() + mss_ - 1) / mss_ + (fin_queued_ && !fin_sent_ ? 1 : 0);
  q.WriteNextPresent = SeqLT(snd_nxt_, DataEndLocked()) || (fin_queued_ && !fin_sent_);
  q.WriteNextSequenceKnown = q.WriteNextPresent;
  q.WriteNextSequence = q.WriteNextPresent ? snd_nxt_ : 0;
  q.WriteNextPayloadBytes = q.WriteNextPresent ? int64_t(std::min<uint64_t>(unsent, mss_)) : 0;
  q.SendWindowBytes = snd_wnd_;
  q.CongestionWindowPackets = cc_->cwnd() / mss_;
  q.OutstandingPackets = (PipeLocked() + mss_ - 1) / mss_;
  q.MaxPayloadBytes = mss_;
  q.RTONanos = rto_.count();
  q.RetransmitTimerEnabled = rto_deadline_.has_value();
  // Negative when the deadline has passed but the timer has not been handled yet.
  if (rto_deadline_) q.RetransmitTimerRemainingNanos = (*rto_deadline_ - now).count();
  q.LastSegmentSendAgeNanos = last_send_ == TimePoint{} ? 0 : (now - last_send_).count();
  return q;
}

// ---------------------------------------------------------------- TIME-WAIT reuse hooks

Seq Endpoint::SendNext() const {
  Lock l(mu_);
  return snd_nxt_;
}

void Endpoint::SetPendingReuseLocked(std::shared_ptr<ReuseRecord> rec) {
  forwarder_reuse_ = std::move(rec);
  // The flag mirrors whether a record is set, so the two have to change together, as in
  // ReuseFinish.
  forwarder_handoff_.store(forwarder_reuse_ ? 1 : 0);
}

bool Endpoint::HasPendingReuse() const {
  Lock l(mu_);
  return forwarder_reuse_ != nullptr;
}

bool Endpoint::ReuseSuspend(const ReuseRecord* rec) {
  Lock l(mu_);
  // Only the record currently attached may detach this endpoint; a stale one is turned away.
  if (forwarder_reuse_.get() != rec) return false;
  if (state_ == TCPState::kClose) return true;
  if (state_ != TCPState::kTimeWait || !registered_) return false;
  // Frees the tuple for the new connection but keeps the state at kTimeWait, so that ReuseFinish
  // can put the endpoint back if the new handshake fails.
  stack_->Unregister(this);
  registered_ = false;
  return true;
}

bool Endpoint::ReuseFinish(const ReuseRecord* rec, bool success) {
  Lock l(mu_);
  // A record that is no longer attached has nothing left to settle, which counts as done.
  if (forwarder_reuse_.get() != rec) return true;
  if (success) {
    if (state_ == TCPState::kTimeWait) TerminateLocked(TCPState::kClose, Error());
  } else if (state_ == TCPState::kTimeWait && !registered_) {
    // The tuple may have been taken meanwhile. The record then stays attached and false tells the
    // caller that the endpoint could not be restored.
    if (stack_->Register(shared_from_this())) return false;  // stays detached; clean-up forgets it
    registered_ = true;
  }
  forwarder_reuse_.reset();
  forwarder_handoff_.store(0);
  return true;
}

void Endpoint::ReuseHandleGap(const Segment& seg) {
  Lock l(mu_);
  if (state_ != TCPState::kTimeWait || !seg.checksum_ok) return;
  bool extend = false;
  HandleTimeWaitLocked(seg, &extend);
  // The handler decides whether the segment restarts the TIME-WAIT period; the new deadline has to
  // be in place before ArmLocked.
  if (extend) tw_deadline_ = std::chrono::steady_clock::now() + stack_->options().time_wait;
  ArmLocked();
  FlushLocked();
}

}  // namespace velora::netstack
