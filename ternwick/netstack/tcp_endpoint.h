// Endpoint: one passive TCP connection of a stack.
//
// Created by the forwarder when its handler accepts a SYN (Forwarder::Request::
// CreateEndpoint). Offers a byte stream with read and write deadlines, half-close,
// graceful close and abort, buffer options, TCP information and statistics.
//
// Threads: any thread may call the public methods; they take the endpoint's lock (the
// "user lock"). The stack runs segment processing and timers under the same lock (on its
// dispatcher, or on the owner's thread that delivers a batch). Readers and writers block
// on condition variables, never while holding another lock of the stack. The endpoint
// holds its stack alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "internal/runtime/result.h"
#include "ternwick/netstack/byte_ring.h"
#include "ternwick/netstack/congestion.h"
#include "ternwick/netstack/reuse_hooks.h"
#include "ternwick/netstack/seq_blocks.h"
#include "ternwick/netstack/stack.h"
#include "ternwick/netstack/tcp_segment.h"

namespace velora::netstack {

// State numbering shared with the gateway.
enum class TCPState : uint32_t {
  kEstablished = 1,
  kSynSent = 2,
  kSynRecv = 3,
  kFinWait1 = 4,
  kFinWait2 = 5,
  kTimeWait = 6,
  kClose = 7,
  kCloseWait = 8,
  kLastAck = 9,
  kListen = 10,
  kClosing = 11,
  kInitial = 12,
  kBound = 13,
  kConnecting = 14,
  kError = 15,
};
bool IsConnectedState(TCPState s);

struct TCPInfo {
  std::chrono::nanoseconds rtt{0}, rttvar{0}, rto{0};
  TCPState state = TCPState::kInitial;
  CongestionState ca_state = CongestionState::kOpen;
  uint32_t cwnd = 0;      // segments
  uint32_t ssthresh = 0;  // segments
  uint32_t mss = 0;
  // Data held beyond a gap in the received sequence.
  uint32_t ooo_blocks = 0;
  uint64_t ooo_bytes = 0;
  // Memory the endpoint holds for its buffers, block tables and queued packets.
  uint64_t held_bytes = 0;
};

struct TCPStats {
  uint64_t segments_sent = 0, segments_received = 0;
  uint64_t retransmits = 0;      // segments sent again
  uint64_t timeouts = 0;         // retransmission timeouts
  uint64_t fast_retransmits = 0; // recoveries entered by duplicate ACKs or SACK
  uint64_t sack_recovery = 0;
  uint64_t zero_window_probes = 0;
};

// A consistent view of the send queue (taken under the endpoint's lock).
struct SendQueueSnapshot {
  uint32_t State = 0;
  bool SenderPresent = false;
  bool SendClosed = false;
  bool SendCreditWakeEnabled = false;
  uint64_t SendCreditACKNotifications = 0;
  uint64_t SendCreditResizeNotifications = 0;
  int64_t SendBufferBytes = 0;
  int64_t SndBufUsedBytes = 0;
  uint32_t SndUna = 0;
  uint32_t SndNxt = 0;
  uint32_t UnackedSequenceBytes = 0;
  uint64_t UnackedPayloadBytes = 0;
  uint64_t UnsentPayloadBytes = 0;
  bool UnsentPayloadKnown = false;
  bool UnackedFIN = false;
  uint64_t WriteListSegments = 0;
  bool WriteNextPresent = false;
  bool WriteNextSequenceKnown = false;
  uint32_t WriteNextSequence = 0;
  int64_t WriteNextPayloadBytes = 0;
  uint32_t SendWindowBytes = 0;
  int64_t CongestionWindowPackets = 0;
  int64_t OutstandingPackets = 0;
  int64_t MaxPayloadBytes = 0;
  int64_t RTONanos = 0;
  bool RetransmitTimerEnabled = false;
  int64_t RetransmitTimerRemainingNanos = 0;
  int64_t LastSegmentSendAgeNanos = 0;
};

// What LocalPMTUProbe sent: the sequence range of the probe segment.
struct LocalPMTUProbeResult {
  Seq first = 0, end = 0;
  bool sent = false;
};

// What the passive handshake starts from (the SYN and its options).
struct HandshakeParams {
  TupleKey id;
  Seq irs = 0;
  TCPOptions syn_options;
  uint16_t syn_window = 0;
  int64_t receive_buffer = 0;
  std::shared_ptr<ReuseRecord> reuse;
  std::weak_ptr<Forwarder> forwarder;
  std::shared_ptr<ReuseProvider> reuse_provider;
};

// What an endpoint woken for link room did with it.
enum class LinkRoomAnswer {
  kDone,       // it needs no more room
  kNoneTaken,  // it found none and waits on
  kWantsMore,  // it took some and waits for more
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Reads up to out.size() bytes; 0 at end of stream. kErrTimeout after the read deadline.
  Result<size_t> Read(std::span<uint8_t> out);
  // Writes all bytes (blocking for buffer room); on a deadline or error returns the error
  // and the count written so far is reported through `written`.
  Result<size_t> Write(std::span<const uint8_t> data);
  // Waits for room only before it takes anything: appends what fits of `data` (at least
  // one byte unless it fails), sends what it may and returns the count. A caller that
  // handles what the send queued on the link before it waits again uses this.
  Result<size_t> WriteSome(std::span<const uint8_t> data);
  // A time_point{} clears the deadline. Affects calls already waiting.
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  // Half-close: sends FIN after the queued data.
  Error CloseWrite();
  // Graceful close: FIN after the queued data (a reset when unread data is discarded).
  void Close();
  // Reset at once; the endpoint ends in kError and leaves the demultiplexer.
  void Abort();

  TCPState State() const;
  TupleKey ID() const { return id_; }
  Error SetSendBufferSize(int64_t bytes);
  Error SetReceiveBufferSize(int64_t bytes);
  int64_t SendBufferSize() const;
  int64_t ReceiveBufferSize() const;
  // Bytes queued for sending and not yet acknowledged.
  int64_t SendQueueSize() const;
  TCPInfo Info() const;
  TCPStats Stats() const;
  // Stats().timeouts without the endpoint's lock: the gateway reads it on every
  // acknowledgement, while a writer may hold the lock building segments.
  uint64_t Timeouts() const { return timeouts_.load(std::memory_order_relaxed); }
  // Whether a reader is blocked in Read, waiting for data.
  bool ReaderWaiting() const;
  // Credit wake: writers also wake as soon as a full send buffer gets any room.
  void SetSendBufferCreditWake(bool on);
  SendQueueSnapshot SnapshotSendQueue() const;

  // ---- Local path-MTU probing and capping (tcp_endpoint_pmtu.cc) ----
  // Resends the first unacknowledged segment cut to fit `mtu` (IP packet size), when it
  // is larger than that; nothing is sent below 576, on an idle connection or into a
  // zero window.
  LocalPMTUProbeResult LocalPMTUProbe(uint32_t mtu);
  // Lowers the segment size to fit `mtu` (never raising it) when nothing is queued or
  // the sender is in timeout recovery, then sends everything unacknowledged again in the
  // new size. True when the size is below the one before the first cap.
  bool SetLocalPMTUCap(uint32_t mtu);
  // Lifts the cap on an idle connection: the segment size returns to at most the one
  // before the first cap. Returns the IP packet size it corresponds to.
  std::pair<uint32_t, bool> RestoreLocalPMTUCap();

  // ---- Stack and forwarder side ----
  static std::shared_ptr<Endpoint> NewPassive(std::shared_ptr<Stack> stack, const HandshakeParams& p);
  // Registers and sends the SYN-ACK, then waits for the handshake's end.
  Error RunHandshake();
  // The same without waiting (not for a TIME-WAIT reuse): the peer's ACK establishes
  // the endpoint later.
  Error StartHandshake();
  // Handles a run of segments of this connection under one lock, from the first on,
  // until the run ends, one asks for `post` (a function to run once no lock is held: a
  // reuse start) or the endpoint leaves the stack's table; gives how many it handled
  // (at least one). The caller looks the rest up again.
  size_t HandleSegments(std::span<const Segment> segs, std::function<void()>* post);
  void OnTimer(TimePoint now);
  // The stack lists it again unless the answer is kDone.
  LinkRoomAnswer OnLinkRoom();
  // Sends the acknowledgement and wakes the readers held back by Stack::DeferToBatchEnd.
  void FlushDeferred();
  void OnPathMTU(uint32_t mtu);
  bool IsListener() const { return false; }

  // ---- TIME-WAIT reuse hooks (for the reuse extension) ----
  Seq SendNext() const;
  // Whether `rec` is still this endpoint's pending reuse and the endpoint is in TIME-WAIT
  // and registered: then it leaves the demultiplexer. Closed endpoints succeed at once.
  bool ReuseSuspend(const ReuseRecord* rec);
  // Ends a reuse in which this endpoint was the old one. False when the endpoint could
  // not be registered again: it keeps the record until its clean-up forgets it.
  bool ReuseFinish(const ReuseRecord* rec, bool success);
  // The old endpoint's TIME-WAIT handling of a segment that arrived while it was detached.
  void ReuseHandleGap(const Segment& seg);
  // Only from ReuseProvider::Prepare, which runs under this endpoint's lock.
  void SetPendingReuseLocked(std::shared_ptr<ReuseRecord> rec);
  bool HasPendingReuse() const;

  struct Private {};
  Endpoint(Private, std::shared_ptr<Stack> stack, const HandshakeParams& p);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Registers and sends the SYN-ACK; on failure the endpoint is closed.
  Error BeginHandshakeLocked();
  // Segment processing by state.
  std::function<void()> HandleSegmentLocked(const Segment& seg);
  std::function<void()> HandleTimeWaitLocked(const Segment& seg, bool* extend);
  void HandleSynRecvLocked(const Segment& seg);
  void HandleSynchronizedLocked(const Segment& seg);
  bool AcceptableLocked(const Segment& seg) const;
  void ProcessAckLocked(const Segment& seg);
  void ProcessSackLocked(const Segment& seg);
  void AddSackedLocked(Seq start, Seq end);
  void ProcessDataLocked(const Segment& seg);
  void QueueOutOfOrderLocked(Seq seq, ByteSpan data);
  void ProcessFinLocked();
  // Copies the front of in-order `data` into a reader's lent buffer when nothing is
  // buffered ahead of it; returns what is left for the receive buffer.
  ByteSpan FillLentLocked(ByteSpan data);
  // In-order data was taken: acknowledge every second segment, or once per inbound batch.
  // Acknowledges `bytes` of in-order data: at once, at the end of the batch, or after
  // the delayed-ACK time for a lone segment.
  void AckInOrderLocked(uint32_t bytes);
  // New data is readable: wake the readers now, or at the end of the inbound batch.
  void WakeReadersLocked();
  bool DeferLocked();
  void RttSampleLocked(std::chrono::nanoseconds rtt);
  void EnterRecoveryLocked();

  // Output.
  Result<size_t> WriteSomeLocked(Lock& l, std::span<const uint8_t> data);
  void TrySendLocked();
  // Sends up to `len` bytes from `seq` (fewer when options leave less room in the link
  // MTU); returns the bytes sent.
  uint32_t SendDataLocked(Seq seq, uint32_t len, bool retransmit);
  // Makes sure link slots are reserved for out_ and `more` packets; false (the endpoint
  // then waits for room) when the link is full.
  bool ReserveLinkLocked(size_t more);
  void SendAckLocked();
  void SendSynAckLocked();
  void SendControlLocked(uint8_t flags, Seq seq);
  TCPOptions OptionsLocked(bool with_sacks);
  uint16_t WindowFieldLocked();
  uint32_t ReceiveWindowLocked() const;
  void FlushLocked();
  // The segment size shrank: the SACK scoreboard is dropped and everything
  // unacknowledged goes out again from SND.UNA in the new size.
  void ResendInNewSizeLocked();

  // Sender bookkeeping.
  uint32_t PipeLocked() const;
  bool NextHoleLocked(Seq* seq, uint32_t* len) const;
  uint32_t FlightLocked() const { return snd_max_ - snd_una_; }
  Seq DataEndLocked() const { return buf_seq_ + uint32_t(snd_buf_.size()); }

  // State changes and timers.
  void SetStateLocked(TCPState s);
  void EnterTimeWaitLocked();
  void ReleaseBuffersLocked();
  void TerminateLocked(TCPState final_state, Error err);
  void ArmLocked();
  void RestartRtoLocked(TimePoint now);
  void MaybeWindowUpdateLocked(uint32_t old_window);
  uint32_t TsNowLocked() const;

  const std::shared_ptr<Stack> stack_;
  const TupleKey id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // readers, handshake
  std::condition_variable write_cv_;  // writers waiting for send-buffer room

  TCPState state_ = TCPState::kSynRecv;
  Error error_;
  bool user_closed_ = false;
  bool registered_ = false;

  // Options negotiated in the handshake.
  uint32_t mss_ = 536;        // payload per segment, without options
  uint32_t path_mss_ = 0;     // limit from the link or path-MTU messages
  int snd_wscale_ = 0, rcv_wscale_ = 0;
  bool sack_ok_ = false, ts_ok_ = false;
  uint32_t ts_recent_ = 0, ts_offset_ = 0;
  TCPOptions synack_options_;

  // Send side.
  Seq iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0, buf_seq_ = 0;
  ByteRing snd_buf_;
  int64_t snd_buf_size_ = 131072;
  uint32_t snd_wnd_ = 0;
  Seq snd_wl1_ = 0, snd_wl2_ = 0;
  bool fin_queued_ = false, fin_sent_ = false;
  Seq fin_seq_ = 0;
  std::unique_ptr<CongestionControl> cc_;
  SeqBlocks sacked_;  // above snd_una
  uint32_t sacked_bytes_ = 0;
  Seq highest_sack_ = 0;
  bool in_recovery_ = false, rto_recovery_ = false;
  Seq recover_ = 0, rexmit_high_ = 0;
  uint32_t dupacks_ = 0;
  bool rexmit_una_ = false;  // NewReno without SACK: retransmit SND.UNA next
  std::chrono::nanoseconds srtt_{0}, rttvar_{0}, rto_{std::chrono::seconds(1)};
  int backoff_ = 0;
  Seq rtt_seq_ = 0;
  TimePoint rtt_time_{};
  bool rtt_timing_ = false;
  std::optional<TimePoint> rto_deadline_, persist_deadline_, delack_deadline_, tw_deadline_, fw2_deadline_;
  TimePoint last_send_{};
  int persist_backoff_ = 0;
  int probes_unanswered_ = 0;
  bool waiting_room_ = false;  // listed with the stack's link-room waiters
  bool room_refused_ = false;  // a reservation found no room (since OnLinkRoom began)
  size_t room_taken_ = 0;      // link slots reserved since OnLinkRoom began
  size_t link_slots_ = 0;  // link slots reserved for out_
  bool ack_owed_ = false;  // an ACK found the link full

  // Receive side.
  Seq irs_ = 0, rcv_nxt_ = 0, rcv_adv_ = 0;
  // Data beyond a gap is written into rcv_buf_ at its place; ooo_ lists those blocks.
  ByteRing rcv_buf_;
  int64_t rcv_buf_size_ = 131072;
  SeqBlocks ooo_;  // above rcv_nxt, not touching each other
  size_t ooo_bytes_ = 0;
  std::optional<Seq> ooo_fin_;
  bool fin_received_ = false;
  int segs_unacked_ = 0;
  int64_t bytes_unacked_ = 0;  // in-order data received since the last ACK
  bool ack_deferred_ = false, wake_deferred_ = false, batch_listed_ = false;
  // Readers blocked in Read. A batch's ACK is left to a reader woken at its end: the read
  // sends it with the window it opens, one ACK where there would be two.
  int readers_waiting_ = 0;
  bool ack_for_reader_ = false;
  // A reader that waits on an empty buffer lends its own: in-order data goes straight
  // into it, so the window never closes for that data and the batch's ACK carries the
  // whole window at once, without waiting for the reader to be scheduled. Taken back
  // under the lock before Read returns (one lender at a time).
  std::span<uint8_t> lent_;
  size_t lent_filled_ = 0;
  std::optional<Seq> last_ooo_seq_;  // the latest out-of-order arrival (reported first)

  uint32_t local_pmtu_original_mss_ = 0;  // the segment size before the first local cap
  // Option bytes every segment may carry (what the segment size leaves room for).
  uint32_t OptionBytesLocked() const;

  bool credit_wake_ = false;
  uint64_t credit_ack_wakes_ = 0, credit_resize_wakes_ = 0;

  TimePoint read_deadline_{}, write_deadline_{};
  TimePoint scheduled_{TimePoint::max()};
  Stack::TimerSlot timer_slot_;  // guarded by the stack's queue lock
  int synack_retries_ = 0;
  TCPStats stats_;
  std::atomic<uint64_t> timeouts_{0};  // stats_.timeouts, for Timeouts()
  std::vector<Packet> out_;

  // TIME-WAIT reuse.
  std::weak_ptr<Forwarder> forwarder_;
  std::shared_ptr<ReuseProvider> reuse_provider_;
  std::shared_ptr<ReuseRecord> forwarder_reuse_;   // pending reuse while this is the old endpoint
  std::shared_ptr<ReuseRecord> handshake_reuse_;   // reuse this endpoint's handshake completes
  std::atomic<uint32_t> forwarder_handoff_{0};
};

}  // namespace velora::netstack
