/*
 * Sizes a relay's copy buffer from what each read returned. readReturned picks the next size;
 * resize settles the budget charge before touching the vector, so the charge equals the bytes
 * above the starting size, and the destructor returns the rest.
 */
#include "ternwick/packetgateway/tcp_pump_buffer.h"

#include <algorithm>

namespace velora::packetgateway {

tcpPumpBuffer::tcpPumpBuffer(std::shared_ptr<Budget> budget, int64_t headroom, size_t start, size_t ceiling)
    : budget_(std::move(budget)), headroom_(headroom), start_(start), ceiling_(std::max(start, ceiling)),
      bytes_(start) {}

tcpPumpBuffer::~tcpPumpBuffer() {
  if (charged_ > 0) budget_->Release(charged_);
}

void tcpPumpBuffer::readReturned(size_t n) {
  const size_t size = bytes_.size();
  if (n >= size) {
    smallReads_ = 0;
    if (size < ceiling_) resize(std::min(size * 2, ceiling_));
    return;
  }
  if (size <= start_ || n >= size / 4) {
    smallReads_ = 0;
    return;
  }
  if (++smallReads_ >= kShrinkAfter) {
    smallReads_ = 0;
    resize(std::max(size / 2, start_));
  }
}

void tcpPumpBuffer::resize(size_t size) {
  const int64_t charge = int64_t(size - start_);
  if (charge > charged_) {
    // A refusal returns before anything changes, so size and charge stay in step. A null budget
    // refuses every growth, which keeps charged_ at 0 and the Release calls unreached.
    if (!budget_ || !budget_->ReserveWithHeadroom(charge - charged_, headroom_)) return;
  } else if (charge < charged_) {
    budget_->Release(charged_ - charge);
  }
  charged_ = charge;
  bytes_.resize(size);
  if (size < bytes_.capacity() / 2) bytes_.shrink_to_fit();
}

}  // namespace velora::packetgateway
