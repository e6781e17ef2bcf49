#include "ternwick/netstack/tcp_endpoint.h"

#include <algorithm>

#include "ternwick/netstack/errors.h"

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kMinRTO = 200ms;
constexpr nanoseconds kMaxRTO = 60s;
constexpr nanoseconds kInitialRTO = 1s;
constexpr nanoseconds kDelayedAck = 40ms;
constexpr nanoseconds kFinWait2Timeout = 60s;
constexpr int kMaxRetries = 15;
constexpr int kMaxSynAckRetries = 5;
constexpr uint32_t kTimestampLen = 12;

// ms clock for timestamps, shared epoch per process only as a time origin (not state).
uint32_t MillisNow() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

int WindowScaleFor(int64_t buffer) {
  int shift = 0;
  while (shift < 14 && (buffer >> shift) > 65535) ++shift;
  return shift;
}

}  // namespace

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

Endpoint::Endpoint(Private, std::shared_ptr<Stack> stack, const HandshakeParams& p)
    : stack_(std::move(stack)), id_(p.id) {
  const TCPStackOptions opts = stack_->TCPOptions();
  const bool v4 = id_.local.is_v4();
  irs_ = p.irs;
  rcv_nxt_ = irs_ + 1;
  rcv_buf_size_ = p.receive_buffer > 0 ? p.receive_buffer : opts.receive.def;
  snd_buf_size_ = opts.send.def;
  const uint32_t link_mss = stack_->LinkMTU() - (v4 ? 40 : 60);
  const uint32_t peer_mss = p.syn_options.mss ? p.syn_options.mss : (v4 ? 536 : 1220);
  sack_ok_ = opts.sack && p.syn_options.sack_permitted;
  ts_ok_ = p.syn_options.has_ts;
  ts_recent_ = p.syn_options.tsval;
  if (p.syn_options.wscale >= 0) {
    snd_wscale_ = p.syn_options.wscale;
    rcv_wscale_ = WindowScaleFor(std::max(opts.receive.max, rcv_buf_size_));
  }
  path_mss_ = link_mss;
  mss_ = std::max<uint32_t>(std::min(peer_mss, link_mss) - (ts_ok_ ? kTimestampLen : 0), 64);

  iss_ = stack_->GenerateISN(id_);
  handshake_reuse_ = p.reuse;
  if (p.reuse) {
    // The new connection's sequence space starts above the old one's (no old duplicate
    // can be taken for new data).
    Seq min = p.reuse->MinimumISS();
    if (SeqLE(iss_, min)) iss_ = min + 1;
  }
  snd_una_ = iss_;
  snd_nxt_ = snd_max_ = buf_seq_ = iss_ + 1;
  snd_wnd_ = p.syn_window;
  snd_wl1_ = irs_;
  snd_wl2_ = iss_;
  highest_sack_ = snd_una_;
  cc_ = CongestionControl::New(opts.congestion, mss_);
  if (!cc_) cc_ = CongestionControl::New("reno", mss_);
  ts_offset_ = stack_->GenerateISN(TupleKey{id_.remote, id_.remote_port, id_.local, id_.local_port});
  rto_ = kInitialRTO;
  forwarder_ = p.forwarder;
  reuse_provider_ = p.reuse_provider;

  synack_options_.mss = uint16_t(std::min<uint32_t>(link_mss, 65535));
  synack_options_.wscale = p.syn_options.wscale >= 0 ? rcv_wscale_ : -1;
  synack_options_.sack_permitted = sack_ok_;
  synack_options_.has_ts = ts_ok_;
  synack_options_.tsval = ts_ok_ ? TsNowLocked() : 0;
  synack_options_.tsecr = ts_recent_;
}

Endpoint::~Endpoint() = default;

uint32_t Endpoint::TsNowLocked() const { return MillisNow() + ts_offset_; }

// ---------------------------------------------------------------- handshake

Error Endpoint::RunHandshake() {
  auto self = shared_from_this();
  if (handshake_reuse_) {
    forwarder_handoff_.store(1);
    if (!handshake_reuse_->Suspend()) {
      handshake_reuse_->Finish(false);
      Lock l(mu_);
      TerminateLocked(TCPState::kClose, kErrConnectionAborted);
      return kErrConnectionAborted;
    }
  }
  Lock l(mu_);
  if (Error err = stack_->Register(self)) {
    TerminateLocked(TCPState::kClose, kErrConnectionAborted);
    l.unlock();
    if (handshake_reuse_) handshake_reuse_->Finish(false);
    return kErrConnectionAborted;
  }
  registered_ = true;
  SendSynAckLocked();
  rto_deadline_ = std::chrono::steady_clock::now() + rto_;
  rtt_time_ = std::chrono::steady_clock::now();
  ArmLocked();
  FlushLocked();
  cv_.wait(l, [&] { return state_ != TCPState::kSynRecv; });
  const bool ok = IsConnectedState(state_);
  Error err = ok ? Error() : (error_ ? error_ : kErrConnectionAborted);
  l.unlock();
  if (handshake_reuse_) {
    handshake_reuse_->Finish(ok);
    forwarder_handoff_.store(0);
  }
  return err;
}

void Endpoint::SendSynAckLocked() {
  OutSegment s;
  s.seq = iss_;
  s.ack = rcv_nxt_;
  s.flags = kSYN | kACK;
  // The SYN-ACK carries an unscaled window (RFC 7323 section 2.2).
  s.window = uint16_t(std::min<int64_t>(rcv_buf_size_, 65535));
  s.opts = synack_options_;  // identical on every retransmission
  rcv_adv_ = rcv_nxt_ + s.window;
  out_.push_back(BuildSegment(id_, s));
  ++stats_.segments_sent;
  last_send_ = std::chrono::steady_clock::now();
}

void Endpoint::HandleSynRecvLocked(const Segment& seg) {
  if (seg.has(kRST)) {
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
    SendControlLocked(kRST, seg.ack);
    return;
  }
  snd_una_ = seg.ack;
  snd_wnd_ = uint32_t(seg.window) << snd_wscale_;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  rto_deadline_.reset();
  if (ts_ok_ && seg.opts.has_ts && seg.opts.tsecr) {
    RttSampleLocked(std::chrono::milliseconds(TsNowLocked() - seg.opts.tsecr));
  } else if (synack_retries_ == 0) {
    RttSampleLocked(std::chrono::steady_clock::now() - rtt_time_);
  }
  SetStateLocked(TCPState::kEstablished);
  if (!seg.payload.empty() || seg.has(kFIN)) HandleSynchronizedLocked(seg);
}

// ---------------------------------------------------------------- input

std::function<void()> Endpoint::HandleSegment(const Segment& seg) {
  std::function<void()> post;
  Lock l(mu_);
  ++stats_.segments_received;
  switch (state_) {
    case TCPState::kSynRecv:
      HandleSynRecvLocked(seg);
      break;
    case TCPState::kTimeWait: {
      bool extend = false;
      post = HandleTimeWaitLocked(seg, &extend);
      if (extend && state_ == TCPState::kTimeWait) {
        tw_deadline_ = std::chrono::steady_clock::now() + stack_->options().time_wait;
      }
      break;
    }
    case TCPState::kClose:
    case TCPState::kError:
      break;
    default:
      HandleSynchronizedLocked(seg);
  }
  ArmLocked();
  FlushLocked();
  return post;
}

std::function<void()> Endpoint::HandleTimeWaitLocked(const Segment& seg, bool* extend) {
  if (seg.has(kRST)) return nullptr;  // RFC 1337: TIME-WAIT ignores resets
  const bool bare_syn = seg.has(kSYN) && !seg.has(kACK) && !seg.has(kFIN) && seg.payload.empty();
  if (bare_syn) {
    const bool newer = SeqGT(seg.seq, rcv_nxt_) ||
                       (ts_ok_ && seg.opts.has_ts && int32_t(seg.opts.tsval - ts_recent_) > 0);
    if (!newer) {
      SendAckLocked();
      return nullptr;
    }
    if (reuse_provider_) {
      if (forwarder_reuse_) return nullptr;  // a reuse of this tuple is already pending
      return reuse_provider_->Prepare(shared_from_this(), snd_nxt_, seg);
    }
    // Without the extension: the old connection ends and the SYN starts a new one.
    TerminateLocked(TCPState::kClose, Error());
    auto stack = stack_;
    Segment copy = seg;
    copy.payload = {};
    return [stack, copy] { stack->DeliverUnmatched(copy); };
  }
  if (seg.has(kFIN)) {
    *extend = true;  // the peer did not get our ACK of its FIN
    SendAckLocked();
  }
  return nullptr;
}

bool Endpoint::AcceptableLocked(const Segment& seg) const {
  const uint32_t wnd = SeqGT(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  const uint32_t len = seg.length();
  if (len == 0) {
    if (wnd == 0) return seg.seq == rcv_nxt_;
    return SeqInRange(seg.seq, rcv_nxt_, rcv_nxt_ + wnd);
  }
  if (wnd == 0) return seg.seq == rcv_nxt_;  // take its ACK; the data is trimmed
  return SeqInRange(seg.seq, rcv_nxt_, rcv_nxt_ + wnd) ||
         SeqInRange(seg.seq + len - 1, rcv_nxt_, rcv_nxt_ + wnd);
}

void Endpoint::HandleSynchronizedLocked(const Segment& seg) {
  if (!AcceptableLocked(seg)) {
    if (!seg.has(kRST)) SendAckLocked();
    return;
  }
  if (seg.has(kRST)) {
    if (seg.seq == rcv_nxt_) {
      TerminateLocked(TCPState::kError, kErrConnectionReset);
    } else {
      SendAckLocked();  // RFC 5961 challenge ACK
    }
    return;
  }
  if (seg.has(kSYN)) {
    SendAckLocked();
    return;
  }
  if (!seg.has(kACK)) return;
  if (ts_ok_ && seg.opts.has_ts && SeqLE(seg.seq, rcv_nxt_) && int32_t(seg.opts.tsval - ts_recent_) >= 0) {
    ts_recent_ = seg.opts.tsval;
  }
  if (SeqGT(seg.ack, snd_max_)) {
    SendAckLocked();
    return;
  }
  ProcessAckLocked(seg);
  if (state_ == TCPState::kClose || state_ == TCPState::kError || state_ == TCPState::kTimeWait) return;
  if (!seg.payload.empty() || seg.has(kFIN)) ProcessDataLocked(seg);
  TrySendLocked();
}

void Endpoint::ProcessSackLocked(const Segment& seg) {
  for (int i = 0; i < seg.opts.num_sacks; ++i) {
    SackBlock b = seg.opts.sacks[size_t(i)];
    if (!SeqLT(b.start, b.end) || SeqLE(b.end, snd_una_) || SeqGT(b.end, snd_max_)) continue;
    if (SeqLT(b.start, snd_una_)) b.start = snd_una_;
    // Merge into the scoreboard.
    Seq start = b.start, end = b.end;
    auto it = sacked_.begin();
    while (it != sacked_.end()) {
      if (SeqLT(it->second, start) || SeqGT(it->first, end)) {
        ++it;
        continue;
      }
      start = SeqMin(start, it->first);
      end = SeqMax(end, it->second);
      it = sacked_.erase(it);
    }
    sacked_[start] = end;
    highest_sack_ = SeqMax(highest_sack_, end);
  }
  sacked_bytes_ = 0;
  for (const auto& [s, e] : sacked_) sacked_bytes_ += e - s;
}

void Endpoint::ProcessAckLocked(const Segment& seg) {
  const auto now = std::chrono::steady_clock::now();
  const uint32_t old_wnd = snd_wnd_;
  if (sack_ok_ && seg.opts.num_sacks) ProcessSackLocked(seg);
  if (SeqLT(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLE(snd_wl2_, seg.ack))) {
    snd_wnd_ = uint32_t(seg.window) << snd_wscale_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (snd_wnd_ > 0) {
      persist_deadline_.reset();
      persist_backoff_ = 0;
    }
  }
  if (SeqGT(seg.ack, snd_una_)) {
    const uint32_t acked = seg.ack - snd_una_;
    if (ts_ok_ && seg.opts.has_ts && seg.opts.tsecr) {
      RttSampleLocked(std::chrono::milliseconds(TsNowLocked() - seg.opts.tsecr));
    } else if (rtt_timing_ && SeqGE(seg.ack, rtt_seq_)) {
      RttSampleLocked(now - rtt_time_);
      rtt_timing_ = false;
    }
    const int64_t used_before = int64_t(snd_buf_.size());
    if (SeqGT(seg.ack, buf_seq_)) {
      uint32_t n = std::min<uint32_t>(seg.ack - buf_seq_, uint32_t(snd_buf_.size()));
      snd_buf_.Consume(n);
      buf_seq_ += n;
    }
    const int64_t used_after = int64_t(snd_buf_.size());
    if (used_before >= snd_buf_size_ / 2 && used_after < snd_buf_size_ / 2) {
      write_cv_.notify_all();  // the stock rule: half the buffer is free again
    } else if (credit_wake_ && used_before >= snd_buf_size_ && used_after < snd_buf_size_) {
      ++credit_ack_wakes_;
      write_cv_.notify_all();
    }
    const bool fin_acked = fin_sent_ && SeqGT(seg.ack, fin_seq_);
    snd_una_ = seg.ack;
    if (SeqLT(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (SeqLT(highest_sack_, snd_una_)) highest_sack_ = snd_una_;
    if (SeqLT(rexmit_high_, snd_una_)) rexmit_high_ = snd_una_;
    for (auto it = sacked_.begin(); it != sacked_.end();) {
      if (SeqLE(it->second, snd_una_)) {
        it = sacked_.erase(it);
      } else if (SeqLT(it->first, snd_una_)) {
        Seq end = it->second;
        sacked_.erase(it);
        sacked_[snd_una_] = end;
        break;
      } else {
        break;
      }
    }
    sacked_bytes_ = 0;
    for (const auto& [s, e] : sacked_) sacked_bytes_ += e - s;

    if (in_recovery_) {
      if (SeqGE(seg.ack, recover_)) {
        in_recovery_ = false;
        cc_->set_cwnd(std::max(cc_->ssthresh(), 2 * mss_));
      } else if (!sack_ok_) {
        rexmit_una_ = true;  // RFC 6582 partial acknowledgement
      }
    } else {
      if (rto_recovery_ && SeqGE(seg.ack, recover_)) rto_recovery_ = false;
      cc_->OnAck(acked, srtt_, now);
    }
    dupacks_ = 0;
    if (backoff_) {
      backoff_ = 0;
      if (srtt_.count()) rto_ = std::clamp(srtt_ + std::max<nanoseconds>(1ms, 4 * rttvar_), kMinRTO, kMaxRTO);
    }
    if (FlightLocked() > 0) {
      RestartRtoLocked(now);
    } else {
      rto_deadline_.reset();
    }
    if (fin_acked) {
      switch (state_) {
        case TCPState::kFinWait1:
          SetStateLocked(TCPState::kFinWait2);
          if (user_closed_) fw2_deadline_ = now + kFinWait2Timeout;
          break;
        case TCPState::kClosing:
          EnterTimeWaitLocked();
          break;
        case TCPState::kLastAck:
          TerminateLocked(TCPState::kClose, Error());
          break;
        default:
          break;
      }
    }
    return;
  }
  if (seg.ack == snd_una_ && FlightLocked() > 0 && seg.payload.empty() && !seg.has(kFIN) &&
      snd_wnd_ == old_wnd) {
    ++dupacks_;
    if (!in_recovery_ && !rto_recovery_ && (dupacks_ >= 3 || (sack_ok_ && sacked_bytes_ >= 3 * mss_))) {
      EnterRecoveryLocked();
    }
  } else if (sack_ok_ && !in_recovery_ && !rto_recovery_ && sacked_bytes_ >= 3 * mss_ && FlightLocked() > 0) {
    EnterRecoveryLocked();
  }
}

void Endpoint::EnterRecoveryLocked() {
  in_recovery_ = true;
  recover_ = snd_max_;
  rexmit_high_ = snd_una_;
  rexmit_una_ = true;
  cc_->OnFastRecovery(FlightLocked(), std::chrono::steady_clock::now());
  ++stats_.fast_retransmits;
  if (sack_ok_) ++stats_.sack_recovery;
}

void Endpoint::RttSampleLocked(nanoseconds r) {
  if (r.count() <= 0) r = std::chrono::microseconds(100);
  if (srtt_.count() == 0) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    nanoseconds diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  rto_ = std::clamp(srtt_ + std::max<nanoseconds>(1ms, 4 * rttvar_), kMinRTO, kMaxRTO);
}

void Endpoint::ProcessDataLocked(const Segment& seg) {
  if (state_ != TCPState::kEstablished && state_ != TCPState::kFinWait1 && state_ != TCPState::kFinWait2) {
    return;  // data after the peer's FIN
  }
  Seq seq = seg.seq;
  ByteSpan data = seg.payload;
  bool fin = seg.has(kFIN);
  if (SeqLT(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    if (skip > data.size()) {
      // Only an old FIN or nothing new at all.
      data = {};
      fin = false;  // the FIN was before RCV.NXT too
    } else {
      data = data.subspan(skip);
    }
    seq = rcv_nxt_;
  }
  const int64_t space = rcv_buf_size_ - int64_t(rcv_buf_.size());
  const Seq limit = rcv_nxt_ + uint32_t(std::max<int64_t>(space, 0));
  if (SeqGT(seq + uint32_t(data.size()), limit)) {
    uint32_t keep = SeqGT(limit, seq) ? limit - seq : 0;
    data = data.first(std::min<size_t>(keep, data.size()));
    fin = false;
  }
  if (seq == rcv_nxt_) {
    const bool had_ooo = !ooo_.empty();
    rcv_buf_.Append(data);
    rcv_nxt_ += uint32_t(data.size());
    while (!ooo_.empty() && SeqLE(ooo_.begin()->first, rcv_nxt_)) {
      auto it = ooo_.begin();
      Seq end = it->first + uint32_t(it->second.size());
      if (SeqGT(end, rcv_nxt_)) {
        uint32_t skip = rcv_nxt_ - it->first;
        rcv_buf_.Append(ByteSpan(it->second).subspan(skip));
        rcv_nxt_ = end;
      }
      ooo_bytes_ -= it->second.size();
      ooo_.erase(it);
    }
    if (ooo_.empty()) last_ooo_block_.reset();
    if (ooo_fin_ && *ooo_fin_ == rcv_nxt_) {
      fin = true;
      ooo_fin_.reset();
    }
    if (!data.empty() || had_ooo) cv_.notify_all();
    if (fin && (seq + uint32_t(data.size()) == rcv_nxt_ || had_ooo)) {
      ProcessFinLocked();
      return;
    }
    if (had_ooo || !ooo_.empty()) {
      SendAckLocked();
    } else if (!data.empty()) {
      if (++segs_unacked_ >= 2) {
        SendAckLocked();
      } else if (!delack_deadline_) {
        delack_deadline_ = std::chrono::steady_clock::now() + kDelayedAck;
      }
    }
    return;
  }
  // Out of order: keep it for later and tell the peer at once (duplicate ACK with SACK).
  if (!data.empty()) {
    auto it = ooo_.find(seq);
    if (it == ooo_.end() || it->second.size() < data.size()) {
      if (it != ooo_.end()) ooo_bytes_ -= it->second.size();
      ooo_[seq] = std::vector<uint8_t>(data.begin(), data.end());
      ooo_bytes_ += data.size();
    }
    last_ooo_block_ = SackBlock{seq, seq + uint32_t(data.size())};
  }
  if (fin) ooo_fin_ = seq + uint32_t(data.size());
  SendAckLocked();
}

void Endpoint::ProcessFinLocked() {
  rcv_nxt_ += 1;
  fin_received_ = true;
  switch (state_) {
    case TCPState::kEstablished:
      SetStateLocked(TCPState::kCloseWait);
      break;
    case TCPState::kFinWait1:
      if (fin_sent_ && SeqGT(snd_una_, fin_seq_)) {
        EnterTimeWaitLocked();
      } else {
        SetStateLocked(TCPState::kClosing);
      }
      break;
    case TCPState::kFinWait2:
      EnterTimeWaitLocked();
      break;
    default:
      break;
  }
  SendAckLocked();
  cv_.notify_all();
}

// ---------------------------------------------------------------- output

uint32_t Endpoint::ReceiveWindowLocked() const {
  return uint32_t(std::max<int64_t>(rcv_buf_size_ - int64_t(rcv_buf_.size()), 0));
}

uint16_t Endpoint::WindowFieldLocked() {
  uint32_t wnd = ReceiveWindowLocked();
  if (SeqGT(rcv_adv_, rcv_nxt_ + wnd)) wnd = rcv_adv_ - rcv_nxt_;  // never shrink the window
  uint32_t field = std::min<uint32_t>(wnd >> rcv_wscale_, 65535);
  Seq right = rcv_nxt_ + (field << rcv_wscale_);
  if (SeqGT(right, rcv_adv_)) rcv_adv_ = right;
  return uint16_t(field);
}

TCPOptions Endpoint::OptionsLocked(bool with_sacks) {
  TCPOptions o;
  if (ts_ok_) {
    o.has_ts = true;
    o.tsval = TsNowLocked();
    o.tsecr = ts_recent_;
  }
  if (with_sacks && sack_ok_ && !ooo_.empty()) {
    // Merge the queue into blocks; the block of the latest arrival goes first.
    std::vector<SackBlock> blocks;
    for (const auto& [s, d] : ooo_) {
      Seq e = s + uint32_t(d.size());
      if (!blocks.empty() && SeqLE(s, blocks.back().end)) {
        blocks.back().end = SeqMax(blocks.back().end, e);
      } else {
        blocks.push_back({s, e});
      }
    }
    if (last_ooo_block_) {
      auto first = std::find_if(blocks.begin(), blocks.end(), [&](const SackBlock& b) {
        return SeqInRange(last_ooo_block_->start, b.start, b.end);
      });
      if (first != blocks.end()) std::rotate(blocks.begin(), first, first + 1);
    }
    const size_t max_blocks = ts_ok_ ? 3 : 4;
    for (size_t i = 0; i < blocks.size() && i < max_blocks; ++i) o.sacks[o.num_sacks++] = blocks[i];
  }
  return o;
}

void Endpoint::SendAckLocked() { SendControlLocked(kACK, snd_nxt_); }

void Endpoint::SendControlLocked(uint8_t flags, Seq seq) {
  OutSegment s;
  s.seq = seq;
  s.ack = rcv_nxt_;
  s.flags = flags | ((flags & kRST) ? 0 : kACK);
  if (flags == kRST) s.flags = kRST | kACK;
  s.window = (flags & kRST) ? 0 : WindowFieldLocked();
  s.opts = OptionsLocked(true);
  out_.push_back(BuildSegment(id_, s));
  ++stats_.segments_sent;
  if (!(flags & kRST)) {
    segs_unacked_ = 0;
    delack_deadline_.reset();
  }
}

bool Endpoint::SendDataLocked(Seq seq, uint32_t len, bool retransmit) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint8_t> payload(len);
  snd_buf_.CopyOut(seq - buf_seq_, payload);
  OutSegment s;
  s.seq = seq;
  s.ack = rcv_nxt_;
  s.flags = kACK | (seq + len == DataEndLocked() ? kPSH : 0);
  s.window = WindowFieldLocked();
  s.opts = OptionsLocked(true);
  s.payload = payload;
  out_.push_back(BuildSegment(id_, s));
  ++stats_.segments_sent;
  segs_unacked_ = 0;
  delack_deadline_.reset();
  if (retransmit) {
    ++stats_.retransmits;
    if (rtt_timing_ && SeqInRange(rtt_seq_ - 1, seq, seq + len)) rtt_timing_ = false;  // Karn
  } else if (!ts_ok_ && !rtt_timing_) {
    rtt_timing_ = true;
    rtt_seq_ = seq + len;
    rtt_time_ = now;
  }
  last_send_ = now;
  if (!rto_deadline_) RestartRtoLocked(now);
  return true;
}

uint32_t Endpoint::PipeLocked() const {
  if (!in_recovery_) {
    uint32_t out = snd_nxt_ - snd_una_;
    return out > sacked_bytes_ ? out - sacked_bytes_ : 0;
  }
  const uint32_t flight = FlightLocked();
  if (!sack_ok_) {
    // NewReno: each duplicate ACK means one segment has left the network.
    uint64_t left = uint64_t(dupacks_) * mss_;
    return left >= flight ? 0 : uint32_t(flight - left);
  }
  // RFC 6675: holes below the highest SACK not yet retransmitted count as lost.
  uint32_t lost = 0;
  Seq s = SeqMax(snd_una_, rexmit_high_);
  for (const auto& [bs, be] : sacked_) {
    if (SeqGE(s, highest_sack_)) break;
    if (SeqLT(s, bs)) lost += bs - s;
    s = SeqMax(s, be);
  }
  uint64_t gone = uint64_t(sacked_bytes_) + lost;
  return gone >= flight ? 0 : uint32_t(flight - gone);
}

bool Endpoint::NextHoleLocked(Seq* seq, uint32_t* len) const {
  const Seq data_end = DataEndLocked();
  if (!sack_ok_) {
    if (!rexmit_una_ || !SeqLT(snd_una_, data_end)) return false;
    *seq = snd_una_;
    *len = std::min<uint32_t>(mss_, data_end - snd_una_);
    return true;
  }
  Seq s = SeqMax(snd_una_, rexmit_high_);
  for (const auto& [bs, be] : sacked_) {
    if (SeqLE(be, s)) continue;
    if (SeqLT(s, bs)) {
      *seq = s;
      *len = std::min<uint32_t>({mss_, bs - s, SeqGT(data_end, s) ? data_end - s : 0});
      return *len > 0;
    }
    s = be;
  }
  // Nothing SACKed above: the segment at SND.UNA once on entering recovery.
  if (rexmit_una_ && SeqLT(snd_una_, data_end) && s == snd_una_) {
    *seq = snd_una_;
    *len = std::min<uint32_t>(mss_, data_end - snd_una_);
    return true;
  }
  return false;
}

void Endpoint::TrySendLocked() {
  switch (state_) {
    case TCPState::kEstablished:
    case TCPState::kCloseWait:
    case TCPState::kFinWait1:
    case TCPState::kClosing:
    case TCPState::kLastAck:
      break;
    default:
      return;
  }
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 256; ++i) {
    if (!stack_->LinkHasRoom()) {
      if (!waiting_room_) {
        waiting_room_ = true;
        stack_->WaitForLinkRoom(shared_from_this());
      }
      break;
    }
    const uint32_t cwnd = cc_->cwnd();
    const uint32_t pipe = PipeLocked();
    if (pipe >= cwnd) break;
    if (in_recovery_) {
      Seq s;
      uint32_t n;
      if (NextHoleLocked(&s, &n)) {
        SendDataLocked(s, n, true);
        rexmit_high_ = s + n;
        rexmit_una_ = false;
        continue;
      }
    }
    const Seq end = DataEndLocked();
    if (SeqLT(snd_nxt_, end)) {
      const Seq wnd_end = snd_una_ + snd_wnd_;
      const uint32_t wnd_left = SeqGT(wnd_end, snd_nxt_) ? wnd_end - snd_nxt_ : 0;
      const uint32_t avail = end - snd_nxt_;
      const uint32_t n = std::min({mss_, avail, wnd_left});
      if (n == 0) {
        if (snd_nxt_ == snd_una_ && !persist_deadline_) persist_deadline_ = now + rto_;
        break;
      }
      // Sender silly-window avoidance: no runt segment limited by the window while data is in flight.
      if (n < mss_ && n < avail && snd_nxt_ != snd_una_) break;
      SendDataLocked(snd_nxt_, n, SeqLT(snd_nxt_, snd_max_));
      snd_nxt_ += n;
      snd_max_ = SeqMax(snd_max_, snd_nxt_);
      continue;
    }
    if (fin_queued_ && snd_nxt_ == end && (!fin_sent_ || SeqLT(snd_nxt_, snd_max_))) {
      const bool first = !fin_sent_;
      fin_seq_ = end;
      fin_sent_ = true;
      SendControlLocked(kFIN, end);
      if (!first) ++stats_.retransmits;
      snd_nxt_ = end + 1;
      snd_max_ = SeqMax(snd_max_, snd_nxt_);
      last_send_ = now;
      if (!rto_deadline_) RestartRtoLocked(now);
      if (first) {
        if (state_ == TCPState::kEstablished) SetStateLocked(TCPState::kFinWait1);
        if (state_ == TCPState::kCloseWait) SetStateLocked(TCPState::kLastAck);
      }
    }
    break;
  }
}

void Endpoint::FlushLocked() {
  if (out_.empty()) return;
  stack_->Send(out_);
  out_.clear();
}

// ---------------------------------------------------------------- timers and states

void Endpoint::RestartRtoLocked(TimePoint now) { rto_deadline_ = now + rto_; }

void Endpoint::ArmLocked() {
  TimePoint next = TimePoint::max();
  for (const auto& d : {rto_deadline_, persist_deadline_, delack_deadline_, tw_deadline_, fw2_deadline_}) {
    if (d && *d < next) next = *d;
  }
  if (next < scheduled_) {
    scheduled_ = next;
    stack_->ScheduleTimer(shared_from_this(), next);
  }
}

void Endpoint::OnTimer(TimePoint now) {
  Lock l(mu_);
  scheduled_ = TimePoint::max();
  if ((tw_deadline_ && now >= *tw_deadline_) || (fw2_deadline_ && now >= *fw2_deadline_)) {
    TerminateLocked(TCPState::kClose, Error());
    FlushLocked();
    return;
  }
  if (delack_deadline_ && now >= *delack_deadline_) SendAckLocked();
  if (rto_deadline_ && now >= *rto_deadline_) {
    rto_deadline_.reset();
    if (state_ == TCPState::kSynRecv) {
      if (++synack_retries_ > kMaxSynAckRetries) {
        TerminateLocked(TCPState::kError, kErrTimeout);
      } else {
        SendSynAckLocked();
        rto_ = std::min(rto_ * 2, kMaxRTO);
        rto_deadline_ = now + rto_;
      }
    } else if (FlightLocked() > 0) {
      ++stats_.timeouts;
      if (++backoff_ > kMaxRetries) {
        SendControlLocked(kRST, snd_nxt_);
        TerminateLocked(TCPState::kError, kErrTimeout);
      } else {
        cc_->OnTimeout(FlightLocked(), now);
        in_recovery_ = false;
        rto_recovery_ = true;
        recover_ = snd_max_;
        sacked_.clear();
        sacked_bytes_ = 0;
        highest_sack_ = snd_una_;
        dupacks_ = 0;
        snd_nxt_ = snd_una_;  // go back: everything outstanding is sent again
        rtt_timing_ = false;
        rto_ = std::min(rto_ * 2, kMaxRTO);
        rto_deadline_ = now + rto_;
        TrySendLocked();
      }
    }
  }
  if (persist_deadline_ && now >= *persist_deadline_) {
    persist_deadline_.reset();
    if (snd_wnd_ == 0 && SeqLT(snd_nxt_, DataEndLocked()) && snd_nxt_ == snd_una_) {
      // Zero-window probe: an out-of-window ACK the peer must answer with its window.
      SendControlLocked(kACK, snd_una_ - 1);
      ++stats_.zero_window_probes;
      persist_backoff_ = std::min(persist_backoff_ + 1, 10);
      persist_deadline_ = now + std::min<nanoseconds>(rto_ * (1 << persist_backoff_), kMaxRTO);
    }
  }
  ArmLocked();
  FlushLocked();
}

void Endpoint::OnLinkRoom() {
  Lock l(mu_);
  waiting_room_ = false;
  TrySendLocked();
  ArmLocked();
  FlushLocked();
}

void Endpoint::OnPathMTU(uint32_t mtu) {
  Lock l(mu_);
  const bool v4 = id_.local.is_v4();
  if (mtu < (v4 ? 576u : 1280u)) return;
  const uint32_t base = mtu - (v4 ? 40 : 60);
  const uint32_t mss = base - (ts_ok_ ? kTimestampLen : 0);
  if (mss >= mss_) return;
  mss_ = mss;
  path_mss_ = base;
  cc_->SetMSS(mss_);
  if (!IsConnectedState(state_) || FlightLocked() == 0) return;
  // What was in flight was too large for the path: send it again in the new size.
  sacked_.clear();
  sacked_bytes_ = 0;
  highest_sack_ = snd_una_;
  snd_nxt_ = snd_una_;
  rtt_timing_ = false;
  TrySendLocked();
  ArmLocked();
  FlushLocked();
}

void Endpoint::SetStateLocked(TCPState s) {
  state_ = s;
  cv_.notify_all();
  write_cv_.notify_all();
}

void Endpoint::EnterTimeWaitLocked() {
  SetStateLocked(TCPState::kTimeWait);
  rto_deadline_.reset();
  persist_deadline_.reset();
  delack_deadline_.reset();
  fw2_deadline_.reset();
  tw_deadline_ = std::chrono::steady_clock::now() + stack_->options().time_wait;
  snd_buf_.Clear();
  ooo_.clear();
  ooo_bytes_ = 0;
}

void Endpoint::TerminateLocked(TCPState final_state, Error err) {
  if (!error_ && err) error_ = err;
  rto_deadline_.reset();
  persist_deadline_.reset();
  delack_deadline_.reset();
  tw_deadline_.reset();
  fw2_deadline_.reset();
  SetStateLocked(final_state);
  if (registered_) {
    stack_->Unregister(this);
    registered_ = false;
  }
  if (forwarder_reuse_ && reuse_provider_) reuse_provider_->Forget(forwarder_reuse_);
  forwarder_reuse_.reset();  // the record refers back to this endpoint
}

// ---------------------------------------------------------------- user calls

Result<size_t> Endpoint::Read(std::span<uint8_t> out) {
  Lock l(mu_);
  for (;;) {
    if (!rcv_buf_.empty()) break;
    if (fin_received_) return size_t{0};
    if (error_) return error_;
    if (state_ == TCPState::kClose) return size_t{0};
    if (user_closed_) return kErrClosedForReceive;
    if (out.empty()) return size_t{0};
    if (read_deadline_ != TimePoint{}) {
      if (std::chrono::steady_clock::now() >= read_deadline_) return kErrTimeout;
      cv_.wait_until(l, read_deadline_);
    } else {
      cv_.wait(l);
    }
  }
  const uint32_t before = ReceiveWindowLocked();
  const size_t n = std::min(out.size(), rcv_buf_.size());
  rcv_buf_.CopyOut(0, out.first(n));
  rcv_buf_.Consume(n);
  MaybeWindowUpdateLocked(before);
  ArmLocked();
  FlushLocked();
  return n;
}

void Endpoint::MaybeWindowUpdateLocked(uint32_t old_window) {
  if (!IsConnectedState(state_) || fin_received_) return;
  const uint32_t now_free = ReceiveWindowLocked();
  const uint32_t advertised = SeqGT(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  const uint32_t step = uint32_t(std::min<int64_t>(rcv_buf_size_ / 2, 2 * int64_t(mss_)));
  if (now_free >= advertised + step || (old_window < mss_ && now_free >= mss_ && advertised < mss_)) {
    SendAckLocked();
  }
}

Result<size_t> Endpoint::Write(std::span<const uint8_t> data) {
  Lock l(mu_);
  size_t written = 0;
  while (written < data.size()) {
    if (error_) return error_;
    if (fin_queued_ || user_closed_ ||
        (state_ != TCPState::kEstablished && state_ != TCPState::kCloseWait)) {
      return kErrClosedForSend;
    }
    const int64_t room = snd_buf_size_ - int64_t(snd_buf_.size());
    if (room <= 0) {
      if (write_deadline_ != TimePoint{}) {
        if (std::chrono::steady_clock::now() >= write_deadline_) return kErrTimeout;
        write_cv_.wait_until(l, write_deadline_);
      } else {
        write_cv_.wait(l);
      }
      continue;
    }
    const size_t n = std::min<size_t>(size_t(room), data.size() - written);
    snd_buf_.Append(data.subspan(written, n));
    written += n;
    TrySendLocked();
    ArmLocked();
    FlushLocked();
  }
  return written;
}

void Endpoint::SetReadDeadline(TimePoint t) {
  Lock l(mu_);
  read_deadline_ = t;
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
    return fin_queued_ ? Error() : kErrClosedForSend;
  }
  fin_queued_ = true;
  TrySendLocked();
  ArmLocked();
  FlushLocked();
  return Error();
}

void Endpoint::Close() {
  Lock l(mu_);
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
      if (!fw2_deadline_) fw2_deadline_ = std::chrono::steady_clock::now() + kFinWait2Timeout;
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
  const int64_t used = int64_t(snd_buf_.size());
  if (credit_wake_) {
    if (fin_queued_ || used < snd_buf_size_) {
      ++credit_resize_wakes_;
      write_cv_.notify_all();
    }
  } else if (snd_buf_size_ - used >= used / 2) {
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
  rcv_buf_size_ = std::min(std::clamp(bytes, r.min, r.max), scale_max);
  MaybeWindowUpdateLocked(before);
  ArmLocked();
  FlushLocked();
  return Error();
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
  i.ca_state = in_recovery_ ? CongestionState::kRecovery
               : rto_recovery_ ? CongestionState::kLoss
               : dupacks_ || sacked_bytes_ ? CongestionState::kDisorder
                                           : CongestionState::kOpen;
  i.cwnd = cc_->cwnd() / mss_;
  i.ssthresh = cc_->ssthresh() == UINT32_MAX ? UINT32_MAX : cc_->ssthresh() / mss_;
  i.mss = mss_;
  return i;
}

TCPStats Endpoint::Stats() const {
  Lock l(mu_);
  return stats_;
}

void Endpoint::SetSendBufferCreditWake(bool on) {
  Lock l(mu_);
  credit_wake_ = on;
}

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
  if (state_ == TCPState::kSynRecv || state_ == TCPState::kInitial) return q;
  q.SenderPresent = true;
  q.SndUna = snd_una_;
  q.SndNxt = snd_nxt_;
  q.UnackedSequenceBytes = snd_nxt_ - snd_una_;
  q.UnackedPayloadBytes = snd_nxt_ - snd_una_;
  if (fin_sent_ && SeqInRange(fin_seq_, snd_una_, snd_nxt_)) {
    q.UnackedFIN = true;
    q.UnackedPayloadBytes -= 1;
  }
  if (IsConnectedState(state_) && q.SndBufUsedBytes >= int64_t(q.UnackedPayloadBytes)) {
    q.UnsentPayloadKnown = true;
    q.UnsentPayloadBytes = uint64_t(q.SndBufUsedBytes) - q.UnackedPayloadBytes;
  }
  // The send buffer is one byte stream: segments are cut from it when sent.
  const uint64_t unsent = DataEndLocked() - snd_nxt_;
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
  forwarder_handoff_.store(forwarder_reuse_ ? 1 : 0);
}

bool Endpoint::HasPendingReuse() const {
  Lock l(mu_);
  return forwarder_reuse_ != nullptr;
}

bool Endpoint::ReuseSuspend(const ReuseRecord* rec) {
  Lock l(mu_);
  if (forwarder_reuse_.get() != rec) return false;
  if (state_ == TCPState::kClose) return true;
  if (state_ != TCPState::kTimeWait || !registered_) return false;
  stack_->Unregister(this);
  registered_ = false;
  return true;
}

bool Endpoint::ReuseFinish(const ReuseRecord* rec, bool success) {
  Lock l(mu_);
  if (forwarder_reuse_.get() != rec) return true;
  if (success) {
    if (state_ == TCPState::kTimeWait) TerminateLocked(TCPState::kClose, Error());
  } else if (state_ == TCPState::kTimeWait && !registered_) {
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
  if (extend) tw_deadline_ = std::chrono::steady_clock::now() + stack_->options().time_wait;
  ArmLocked();
  FlushLocked();
}

}  // namespace velora::netstack
