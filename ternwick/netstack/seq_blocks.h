// Disjoint blocks of sequence space (start -> end), as the out-of-order queue and the
// SACK scoreboard keep them. Internal; the owner's lock guards the map.
#pragma once

#include <cstddef>
#include <map>

#include "ternwick/netstack/seqnum.h"

namespace velora::netstack {

using SeqBlocks = std::map<Seq, Seq, SeqLess>;

// Adds [start, end) and merges the blocks it touches, visiting only those; `covered`
// follows the bytes the blocks cover. Refused (false, nothing changed) when it would be
// a block of its own and `blocks` already holds `max_blocks`.
template <typename Count>
bool AddSeqBlock(SeqBlocks& blocks, Seq start, Seq end, size_t max_blocks, Count& covered) {
  auto it = blocks.upper_bound(start);
  if (it != blocks.begin() && SeqGE(std::prev(it)->second, start)) --it;
  if ((it == blocks.end() || SeqGT(it->first, end)) && blocks.size() >= max_blocks) return false;
  while (it != blocks.end() && SeqLE(it->first, end)) {
    start = SeqMin(start, it->first);
    end = SeqMax(end, it->second);
    covered -= Count(it->second - it->first);
    it = blocks.erase(it);
  }
  blocks.emplace_hint(it, start, end);
  covered += Count(end - start);
  return true;
}

}  // namespace velora::netstack
