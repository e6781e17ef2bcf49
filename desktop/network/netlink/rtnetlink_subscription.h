// A subscription to rtnetlink multicast groups (route and link changes).
//
// The notifications themselves are not decoded: a reader only learns that something in
// the subscribed tables changed and re-reads what it cares about. Linux only. One
// waiting thread at a time; Wake may be called from any thread.
#pragma once

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/runtime/result.h"

namespace velora {

class RtnetlinkSubscription {
 public:
  // `groups`: RTMGRP_* bits.
  static Result<std::unique_ptr<RtnetlinkSubscription>> Open(uint32_t groups);
  ~RtnetlinkSubscription();
  RtnetlinkSubscription(const RtnetlinkSubscription&) = delete;
  RtnetlinkSubscription& operator=(const RtnetlinkSubscription&) = delete;

  // Blocks until notifications arrive or Wake is called. Reads what is queued (at most
  // kMaxDatagramsPerWait datagrams, so a flood cannot keep one call busy) and returns how
  // many datagrams it read; 0 after a Wake. A receive queue that overflowed (the kernel
  // dropped notifications) counts as one datagram: something changed.
  Result<size_t> Wait();
  // Makes the pending Wait, or the next one, return 0. Sticky until that Wait.
  void Wake();

  static constexpr size_t kMaxDatagramsPerWait = 64;

 private:
  RtnetlinkSubscription() = default;

  mnl_socket* nl_ = nullptr;
  int wake_fd_ = -1;
  std::vector<char> buf_;
};

}  // namespace velora
