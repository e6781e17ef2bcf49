// Endpoint: processing of inbound segments (acknowledgements, SACK, data, FIN, TIME-WAIT).
#include "ternwick/netstack/tcp_endpoint.h"

#include <cstring>

#include <algorithm>
#include <utility>

#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/tcp_constants.h"

namespace velora::netstack {

using namespace std::chrono_literals;
using namespace tcp_internal;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------- input

size_t Endpoint::HandleSegments(std::span<const Segment> segs, std::function<void()>* post) {
  Lock l(mu_);
  size_t handled = 0;
  while (handled < segs.size()) {
    *post = HandleSegmentLocked(segs[handled++]);
    if (*post || !registered_) break;
  }
  ArmLocked();
  FlushLocked();
  return handled;
}

std::function<void()> Endpoint::HandleSegmentLocked(const Segment& seg) {
  std::function<void()> post;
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
    AddSackedLocked(SeqMax(b.start, snd_una_), b.end);
  }
}

void Endpoint::AddSackedLocked(Seq start, Seq end) {
  if (AddSeqBlock(sacked_, start, end, MaxBlocksFor(snd_buf_size_), sacked_bytes_)) highest_sack_ = SeqMax(highest_sack_, end);
}

void Endpoint::ProcessAckLocked(const Segment& seg) {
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
  // Any acknowledgement answers the window probes: a peer that only has no room is alive.
  probes_unanswered_ = 0;
  if (SeqGT(seg.ack, snd_una_)) {
    // Only new acknowledgements need the time (data that acknowledges nothing new, the
    // bulk of an upload, reads no clock).
    const auto now = std::chrono::steady_clock::now();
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
        sacked_bytes_ -= it->second - it->first;
        it = sacked_.erase(it);
      } else if (SeqLT(it->first, snd_una_)) {
        const Seq end = it->second;
        sacked_bytes_ -= snd_una_ - it->first;
        sacked_.erase(it);
        sacked_.emplace(snd_una_, end);
        break;
      } else {
        break;
      }
    }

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
      if (srtt_.count()) {
        rto_ = std::clamp(srtt_ + std::max<nanoseconds>(1ms, 4 * rttvar_), stack_->options().min_rto, kMaxRTO);
      }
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
          if (user_closed_) fw2_deadline_ = now + stack_->options().fin_wait2;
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
  // Answers to window probes are no duplicates: a closed window is no sign of loss.
  if (seg.ack == snd_una_ && FlightLocked() > 0 && seg.payload.empty() && !seg.has(kFIN) &&
      snd_wnd_ == old_wnd && snd_wnd_ != 0) {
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
  rto_ = std::clamp(srtt_ + std::max<nanoseconds>(1ms, 4 * rttvar_), stack_->options().min_rto, kMaxRTO);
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
    rcv_buf_.Append(FillLentLocked(data));
    rcv_nxt_ += uint32_t(data.size());
    // Blocks that the new data reaches are in the buffer already: they become readable.
    while (!ooo_.empty() && SeqLE(ooo_.begin()->first, rcv_nxt_)) {
      auto it = ooo_.begin();
      if (SeqGT(it->second, rcv_nxt_)) {
        rcv_buf_.Commit(it->second - rcv_nxt_);
        rcv_nxt_ = it->second;
      }
      ooo_bytes_ -= it->second - it->first;
      ooo_.erase(it);
    }
    if (ooo_.empty()) last_ooo_seq_.reset();
    if (ooo_fin_ && *ooo_fin_ == rcv_nxt_) {
      fin = true;
      ooo_fin_.reset();
    }
    if (!data.empty() || had_ooo) WakeReadersLocked();
    if (fin && (seq + uint32_t(data.size()) == rcv_nxt_ || had_ooo)) {
      ProcessFinLocked();
      return;
    }
    if (had_ooo || !ooo_.empty()) {
      SendAckLocked();
    } else if (!data.empty()) {
      AckInOrderLocked(uint32_t(data.size()));
    }
    return;
  }
  // Out of order: keep it for later and tell the peer at once (duplicate ACK with SACK).
  if (!data.empty()) QueueOutOfOrderLocked(seq, data);
  if (fin) ooo_fin_ = seq + uint32_t(data.size());
  SendAckLocked();
}

ByteSpan Endpoint::FillLentLocked(ByteSpan data) {
  // Data written ahead of a gap sits in the buffer at its place: everything goes there.
  if (lent_filled_ == lent_.size() || !rcv_buf_.empty() || !ooo_.empty()) return data;
  const size_t n = std::min(data.size(), lent_.size() - lent_filled_);
  std::memcpy(lent_.data() + lent_filled_, data.data(), n);
  lent_filled_ += n;
  return data.subspan(n);
}

void Endpoint::QueueOutOfOrderLocked(Seq seq, ByteSpan data) {
  // The caller trimmed the data to the window: it lies in (RCV.NXT, RCV.NXT + window).
  // With too many gaps already, the data is dropped: the peer sends it again.
  if (!AddSeqBlock(ooo_, seq, seq + uint32_t(data.size()), MaxBlocksFor(rcv_buf_size_), ooo_bytes_)) return;
  rcv_buf_.WriteAt(rcv_buf_.size() + (seq - rcv_nxt_), data);
  last_ooo_seq_ = seq;
}

void Endpoint::AckInOrderLocked(uint32_t bytes) {
  ++segs_unacked_;
  bytes_unacked_ += bytes;
  if (segs_unacked_ < 2) {
    if (!delack_deadline_) delack_deadline_ = std::chrono::steady_clock::now() + kDelayedAck;
    return;
  }
  // The in-order segments of one batch share the ACK sent when it ends (one per batch,
  // as for a segment merged by receive offload), up to the bound.
  const int64_t bound = std::min(kMaxBytesPerAck, rcv_buf_size_ / 2);
  if (bytes_unacked_ < bound && (ack_deferred_ || DeferLocked())) {
    ack_deferred_ = true;
    return;
  }
  SendAckLocked();
}

void Endpoint::WakeReadersLocked() {
  if (wake_deferred_ || DeferLocked()) {
    wake_deferred_ = true;
    return;
  }
  cv_.notify_all();
}

bool Endpoint::DeferLocked() {
  if (batch_listed_) return true;
  batch_listed_ = stack_->DeferToBatchEnd(shared_from_this());
  return batch_listed_;
}

void Endpoint::FlushDeferred() {
  bool wake = false;
  {
    Lock l(mu_);
    batch_listed_ = false;
    wake = std::exchange(wake_deferred_, false);
    if (std::exchange(ack_deferred_, false) && segs_unacked_ != 0 && IsConnectedState(state_)) {
      if (wake && readers_waiting_ > 0 && lent_filled_ == 0) {
        // The reader woken below acknowledges the batch when it reads (an ACK that also
        // reopens the window); the delayed-ACK timer sends it should the read not come.
        // Data in a lent buffer is read already: its ACK goes now.
        ack_for_reader_ = true;
        if (!delack_deadline_) delack_deadline_ = std::chrono::steady_clock::now() + kDelayedAck;
        ArmLocked();
      } else {
        SendAckLocked();
        ArmLocked();
        FlushLocked();
      }
    }
  }
  // The readers are woken once the lock is free, so that they do not wake only to wait
  // for it (the caller's reference keeps the endpoint alive).
  if (wake) cv_.notify_all();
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

}  // namespace velora::netstack
