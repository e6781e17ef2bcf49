// Endpoint: sending (new data, loss recovery, control segments), timers and state changes.
#include "ternwick/netstack/tcp_endpoint.h"

#include <algorithm>
#include <utility>

#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/tcp_constants.h"

namespace velora::netstack {

using namespace std::chrono_literals;
using namespace tcp_internal;
using std::chrono::nanoseconds;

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
    // The block of the latest arrival goes first (RFC 2018), then the lowest others.
    const size_t max_blocks = ts_ok_ ? 3 : 4;
    auto first = ooo_.end();
    if (last_ooo_seq_) {
      first = ooo_.upper_bound(*last_ooo_seq_);
      first = first == ooo_.begin() ? ooo_.end() : std::prev(first);
      if (first != ooo_.end()) o.sacks[o.num_sacks++] = {first->first, first->second};
    }
    for (auto it = ooo_.begin(); it != ooo_.end() && o.num_sacks < max_blocks; ++it) {
      if (it != first) o.sacks[o.num_sacks++] = {it->first, it->second};
    }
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
    bytes_unacked_ = 0;
    delack_deadline_.reset();
  }
}

uint32_t Endpoint::SendDataLocked(Seq seq, uint32_t len, bool retransmit) {
  const auto now = std::chrono::steady_clock::now();
  OutSegment s;
  s.opts = OptionsLocked(true);
  // SACK blocks take room from the payload: the packet never exceeds the path MTU.
  const uint32_t opt_len = uint32_t(OptionsLength(s.opts));
  len = std::min(len, path_mss_ > opt_len ? path_mss_ - opt_len : 1);
  // The payload goes from the send buffer straight into the packet.
  const auto [payload, payload_tail] = snd_buf_.View(seq - buf_seq_, len);
  s.payload = payload;
  s.seq = seq;
  s.ack = rcv_nxt_;
  s.flags = kACK | (seq + len == DataEndLocked() ? kPSH : 0);
  s.window = WindowFieldLocked();
  Packet& pkt = out_.emplace_back();
  BuildSegment(id_, s, pkt, payload_tail);
  ++stats_.segments_sent;
  segs_unacked_ = 0;
  bytes_unacked_ = 0;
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
  return len;
}

bool Endpoint::ReserveLinkLocked(size_t more) {
  const size_t need = out_.size() + more;
  if (link_slots_ >= need) return true;
  // While sending, slots are taken a batch at a time.
  size_t got = stack_->ReserveLinkSlots(need - link_slots_ + (more ? kLinkSlotBatch - 1 : 0));
  if (link_slots_ + got < need && !waiting_room_) {
    waiting_room_ = true;
    stack_->WaitForLinkRoom(shared_from_this());
    // Room may have come between the refusal and the registration.
    got += stack_->ReserveLinkSlots(need - link_slots_ - got);
  }
  link_slots_ += got;
  room_taken_ += got;
  if (link_slots_ >= need) return true;
  // Listed already (or being woken): the stack lists it again after its turn.
  room_refused_ = true;
  return false;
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
    const uint32_t cwnd = cc_->cwnd();
    const uint32_t pipe = PipeLocked();
    // The first retransmission of a recovery goes out at once, whatever the pipe (RFC
    // 6675 section 5 step 4.3, RFC 5681 section 3.2, RFC 6582 partial acknowledgements).
    const bool first_rexmit = in_recovery_ && rexmit_una_;
    if (pipe >= cwnd && !first_rexmit) break;
    // Link slots are reserved only for a segment about to be built: an endpoint with
    // nothing to send (a receiver) takes the link's lock no more than its ACKs need.
    if (in_recovery_) {
      Seq s;
      uint32_t n;
      if (NextHoleLocked(&s, &n)) {
        if (!ReserveLinkLocked(1)) break;
        n = SendDataLocked(s, n, true);
        rexmit_high_ = s + n;
        rexmit_una_ = false;
        continue;
      }
      if (pipe >= cwnd) break;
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
      if (!ReserveLinkLocked(1)) break;
      snd_nxt_ += SendDataLocked(snd_nxt_, n, SeqLT(snd_nxt_, snd_max_));
      snd_max_ = SeqMax(snd_max_, snd_nxt_);
      continue;
    }
    if (fin_queued_ && snd_nxt_ == end && (!fin_sent_ || SeqLT(snd_nxt_, snd_max_))) {
      if (!ReserveLinkLocked(1)) break;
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
  if (out_.empty() && link_slots_ == 0) return;
  if (!ReserveLinkLocked(0)) {
    // The link is full. Data and FIN always hold slots, so what does not fit is
    // acknowledgements, which are cumulative: one goes out once there is room.
    out_.resize(link_slots_);
    ack_owed_ = true;
  }
  stack_->Send(out_, link_slots_);
  link_slots_ = 0;
  out_.clear();
}

// ---------------------------------------------------------------- timers and states

void Endpoint::RestartRtoLocked(TimePoint now) { rto_deadline_ = now + rto_; }

void Endpoint::ArmLocked() {
  TimePoint next = TimePoint::max();
  for (const auto& d : {rto_deadline_, persist_deadline_, delack_deadline_, tw_deadline_, fw2_deadline_}) {
    if (d && *d < next) next = *d;
  }
  // A later deadline leaves the entry in place: it fires early and is set again.
  if (next < scheduled_) {
    scheduled_ = next;
    stack_->ScheduleTimer(shared_from_this(), timer_slot_, next);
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
      if (++synack_retries_ > stack_->options().max_synack_retries) {
        TerminateLocked(TCPState::kError, kErrTimeout);
      } else {
        SendSynAckLocked();
        rto_ = std::min(rto_ * 2, kMaxRTO);
        rto_deadline_ = now + rto_;
      }
    } else if (FlightLocked() > 0 && snd_wnd_ == 0) {
      // What is outstanding lies beyond a closed window: nothing was lost, so this is no
      // retry; the window probes take over (RFC 9293 section 3.8.6.1).
      snd_nxt_ = snd_una_;
      sacked_.clear();
      sacked_bytes_ = 0;
      highest_sack_ = snd_una_;
      rtt_timing_ = false;
      if (!persist_deadline_) persist_deadline_ = now + rto_;
    } else if (FlightLocked() > 0) {
      timeouts_.store(++stats_.timeouts, std::memory_order_relaxed);
      if (++backoff_ > stack_->options().max_retries) {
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
      if (++probes_unanswered_ > stack_->options().max_retries) {
        // The peer stopped answering: it is gone, not merely out of room.
        SendControlLocked(kRST, snd_nxt_);
        TerminateLocked(TCPState::kError, kErrTimeout);
        FlushLocked();
        return;
      }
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

LinkRoomAnswer Endpoint::OnLinkRoom() {
  Lock l(mu_);
  // Still listed while it sends: a refusal now leaves the listing to the stack, which
  // puts it behind the waiters that got nothing this time.
  room_refused_ = false;
  room_taken_ = 0;
  if (std::exchange(ack_owed_, false) && IsConnectedState(state_)) SendAckLocked();
  TrySendLocked();
  ArmLocked();
  FlushLocked();
  if (!room_refused_) {
    waiting_room_ = false;
    return LinkRoomAnswer::kDone;
  }
  return room_taken_ ? LinkRoomAnswer::kWantsMore : LinkRoomAnswer::kNoneTaken;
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
  // What was in flight was too large for the path.
  ResendInNewSizeLocked();
}

void Endpoint::ResendInNewSizeLocked() {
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
  ReleaseBuffersLocked();
}

// Everything sent is acknowledged or will never be: the send side's memory goes back
// (and the receive side's when nobody will read it), so connections that linger in
// TIME-WAIT or wait for destruction hold next to nothing.
void Endpoint::ReleaseBuffersLocked() {
  snd_buf_.Release();
  sacked_.clear();
  sacked_bytes_ = 0;
  ooo_.clear();
  ooo_bytes_ = 0;
  if (user_closed_ || rcv_buf_.empty()) rcv_buf_.Release();
}

void Endpoint::TerminateLocked(TCPState final_state, Error err) {
  if (!error_ && err) error_ = err;
  rto_deadline_.reset();
  persist_deadline_.reset();
  delack_deadline_.reset();
  tw_deadline_.reset();
  fw2_deadline_.reset();
  SetStateLocked(final_state);
  ReleaseBuffersLocked();
  if (registered_) {
    stack_->Unregister(this);
    registered_ = false;
  }
  // A pending reuse leaves the forwarder's table, but the endpoint keeps the record until
  // the reuse settles (the request always completes): a new handshake may still find the
  // old endpoint closed, which lets it go ahead.
  if (forwarder_reuse_ && reuse_provider_) reuse_provider_->Forget(forwarder_reuse_);
}

}  // namespace velora::netstack
