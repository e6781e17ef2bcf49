// The buffer one direction of a TCP relay copies through. It starts small and doubles,
// up to a ceiling, while reads keep filling it, so that a busy flow moves large blocks
// with one read and one write (one system call on the native side) per block, while an
// idle flow holds little. What lies above the starting size is reserved from the
// session's budget, leaving `headroom` bytes in it, so that the buffers of busy flows
// cannot take the room a new flow's admission needs; a refused growth keeps the size it
// has. After a run of reads that each filled less than a quarter of it, it halves and
// gives the bytes back. One pump thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ternwick/packetgateway/budget.h"

namespace velora::packetgateway {

inline constexpr size_t kPumpBufferStart = 32'768;
inline constexpr size_t kPumpBufferCeiling = 262'144;

class tcpPumpBuffer {
 public:
  tcpPumpBuffer(std::shared_ptr<Budget> budget, int64_t headroom, size_t start = kPumpBufferStart,
                size_t ceiling = kPumpBufferCeiling);
  ~tcpPumpBuffer();
  tcpPumpBuffer(const tcpPumpBuffer&) = delete;
  tcpPumpBuffer& operator=(const tcpPumpBuffer&) = delete;

  // Where the next read goes.
  std::span<uint8_t> space() { return {bytes_.data(), bytes_.size()}; }
  // Called once the bytes of a read have been passed on, with how many it returned;
  // resizes for the next read (what the buffer held is not kept).
  void readReturned(size_t n);

  size_t size() const { return bytes_.size(); }
  // Bytes reserved from the budget.
  int64_t charged() const { return charged_; }

 private:
  // Reads in a row that filled less than a quarter of the buffer before it shrinks.
  static constexpr int kShrinkAfter = 16;

  void resize(size_t size);

  const std::shared_ptr<Budget> budget_;
  const int64_t headroom_;
  const size_t start_, ceiling_;
  std::vector<uint8_t> bytes_;
  int64_t charged_ = 0;
  int smallReads_ = 0;
};

}  // namespace velora::packetgateway
