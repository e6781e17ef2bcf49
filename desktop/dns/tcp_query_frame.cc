/*
 * Space() and Commit() are called in turn while state_ is kNeedMore; want_ counts the two prefix
 * bytes at first, then the whole message including them.
 */
#include "desktop/dns/tcp_query_frame.h"

namespace velora {

std::span<uint8_t> TcpQueryFrame::Space() {
  if (state_ != State::kNeedMore) return {};
  return std::span<uint8_t>(buf_.data() + have_, want_ - have_);
}

TcpQueryFrame::State TcpQueryFrame::Commit(size_t n) {
  if (state_ != State::kNeedMore) return state_;
  have_ += n > want_ - have_ ? want_ - have_ : n;
  if (have_ < want_) return state_;
  if (want_ == 2) {
    const size_t length = (static_cast<size_t>(buf_[0]) << 8) | buf_[1];
    if (length < kMinDnsQuery || length > kMaxTcpDnsQuery) return state_ = State::kRejected;
    // A prefix of 00 1D gives length 29 and want_ 31; two bytes are already held, so Space() now
    // offers 29.
    want_ = 2 + length;
    return state_;
  }
  return state_ = State::kComplete;
}

std::span<const uint8_t> TcpQueryFrame::Query() const {
  if (state_ != State::kComplete) return {};
  return std::span<const uint8_t>(buf_.data() + 2, want_ - 2);
}

void TcpQueryFrame::Reset() {
  have_ = 0;
  want_ = 2;
  state_ = State::kNeedMore;
}

}  // namespace velora
