// Local path-MTU probing and capping: the gateway's fallback for a client path that
// drops large packets without a word. A probe tests one small segment; a cap lowers the
// segment size while the path needs it; the restore lifts it once the connection idles.
#include <algorithm>

#include "ternwick/netstack/tcp_constants.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack {
namespace {

constexpr uint32_t kMinProbeMTU = 576;
constexpr uint32_t kTCPHeader = 20;

uint32_t IPHeader(const TupleKey& id) { return id.local.is_v4() ? 20 : 40; }

}  // namespace

uint32_t Endpoint::OptionBytesLocked() const { return ts_ok_ ? tcp_internal::kTimestampLen : 0; }

LocalPMTUProbeResult Endpoint::LocalPMTUProbe(uint32_t mtu) {
  Lock l(mu_);
  if (state_ != TCPState::kEstablished || mtu < kMinProbeMTU || snd_wnd_ == 0 || snd_una_ == snd_nxt_) return {};
  const uint32_t overhead = IPHeader(id_) + OptionBytesLocked() + kTCPHeader;
  if (mtu <= overhead || mtu - overhead > snd_wnd_) return {};
  const uint32_t probe = mtu - overhead;
  // The first unacknowledged segment as it went out: at most one segment of data.
  const uint32_t first = std::min({mss_, uint32_t(snd_nxt_ - snd_una_), uint32_t(DataEndLocked() - snd_una_)});
  if (first <= probe || !ReserveLinkLocked(1)) return {};
  rtt_timing_ = false;  // a probe yields no round-trip sample
  const Seq from = snd_una_;
  const uint32_t sent = SendDataLocked(from, probe, true);
  FlushLocked();
  if (sent == 0) return {};
  return {from, from + sent, true};
}

bool Endpoint::SetLocalPMTUCap(uint32_t mtu) {
  Lock l(mu_);
  if (state_ != TCPState::kEstablished || mtu < kMinProbeMTU) return false;
  const bool queued = snd_una_ != DataEndLocked();
  if (queued && !rto_recovery_) return false;
  if (local_pmtu_original_mss_ == 0) local_pmtu_original_mss_ = mss_;
  const uint32_t overhead = IPHeader(id_) + kTCPHeader + OptionBytesLocked();
  const uint32_t size = std::max<uint32_t>(mtu > overhead ? mtu - overhead : 1, 1);
  if (size < mss_) {
    cc_->Resize(size, true);
    mss_ = size;
  }
  if (queued) ResendInNewSizeLocked();
  return mss_ < local_pmtu_original_mss_;
}

std::pair<uint32_t, bool> Endpoint::RestoreLocalPMTUCap() {
  Lock l(mu_);
  if (state_ != TCPState::kEstablished || local_pmtu_original_mss_ == 0 || snd_una_ != snd_max_ ||
      snd_una_ != DataEndLocked() || in_recovery_ || rto_recovery_) {
    return {0, false};
  }
  const uint32_t options = OptionBytesLocked();
  const uint32_t target = std::min(local_pmtu_original_mss_, path_mss_ > options ? path_mss_ - options : 1);
  if (mss_ < target) {
    cc_->Resize(target, false);
    mss_ = target;
  }
  local_pmtu_original_mss_ = 0;
  return {mss_ + options + kTCPHeader + IPHeader(id_), true};
}

}  // namespace velora::netstack
