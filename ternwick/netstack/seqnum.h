// TCP sequence numbers compared in 32-bit sequence arithmetic (RFC 9293).
#pragma once

#include <cstdint>

namespace velora::netstack {

using Seq = uint32_t;

inline bool SeqLT(Seq a, Seq b) { return int32_t(a - b) < 0; }
inline bool SeqLE(Seq a, Seq b) { return int32_t(a - b) <= 0; }
inline bool SeqGT(Seq a, Seq b) { return int32_t(a - b) > 0; }
inline bool SeqGE(Seq a, Seq b) { return int32_t(a - b) >= 0; }
inline Seq SeqMax(Seq a, Seq b) { return SeqGT(a, b) ? a : b; }
inline Seq SeqMin(Seq a, Seq b) { return SeqLT(a, b) ? a : b; }
// Whether s lies in [lo, hi).
inline bool SeqInRange(Seq s, Seq lo, Seq hi) { return SeqGE(s, lo) && SeqLT(s, hi); }
// Orders the keys of a container whose sequence numbers all lie within 2^31 of each
// other (a window), across the wrap of the 32-bit space.
struct SeqLess {
  bool operator()(Seq a, Seq b) const { return SeqLT(a, b); }
};

}  // namespace velora::netstack
