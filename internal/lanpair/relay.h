// The relay of one LAN-pair connection once its target was accepted: bytes both ways
// with half-close for TCP, datagrams both ways with an idle limit for UDP.
#pragma once

#include <memory>

#include "internal/lanpair/conn.h"
#include "internal/runtime/context.h"

namespace velora::lanpair {

// The idle limit of a UDP association.
inline constexpr auto kUdpIdle = std::chrono::seconds(60);

// Copies both ways until both directions ended, passing each end on as a half-close.
// Both connections are aborted when it returns. The context's end aborts them at once.
Error ProxyTCP(const Ctx& ctx, const std::shared_ptr<PairConn>& left, const std::shared_ptr<PairConn>& right);

// Relays datagrams both ways until one side ends or `idle` passes without a datagram;
// the end of a stream and the idle limit are normal ends.
Error ProxyUDP(const Ctx& ctx, const std::shared_ptr<PairConn>& stream_side,
               const std::shared_ptr<PairConn>& datagram_side, Clock::duration idle = kUdpIdle);

}  // namespace velora::lanpair
