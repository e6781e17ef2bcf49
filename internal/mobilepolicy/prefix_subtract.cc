/*
 * Subtracts CIDR prefixes by splitting blocks. Each base prefix starts as a one-block set, and
 * every cut of its family is taken out in turn, either splitting the block that holds it or
 * deleting the blocks it covers. The set stays disjoint throughout, which the neighbour lookup in
 * the removal depends on. What is left of each base is merged as text into one sorted result.
 */
#include "internal/mobilepolicy/prefix_subtract.h"

#include <array>
#include <set>

#include "internal/netaddr/ip_address.h"

namespace velora::mobilepolicy {
namespace {

using Bytes = std::array<uint8_t, 16>;

// A masked prefix; an IPv4 address occupies the first four bytes. The order ignores the family, so
// one set must hold blocks of a single family.
struct Block {
  Bytes addr{};
  int bits = 0;
  bool is4 = false;
  int Width() const { return is4 ? 32 : 128; }
  friend bool operator<(const Block& a, const Block& b) {
    return a.addr != b.addr ? a.addr < b.addr : a.bits < b.bits;
  }
};

// Bits count from the top of the first byte, as in a prefix length: bit 9 is 0x40 of byte 1.
bool Bit(const Bytes& b, int i) { return (b[i / 8] >> (7 - i % 8)) & 1; }
void SetBit(Bytes& b, int i) { b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8)); }
void ClearBit(Bytes& b, int i) { b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8))); }

Bytes LastAddress(const Block& p) {
  Bytes last = p.addr;
  for (int i = p.bits; i < p.Width(); ++i) SetBit(last, i);
  return last;
}

// `outer` holds `inner` (same family, outer not longer).
bool Contains(const Block& outer, const Block& inner) {
  return outer.is4 == inner.is4 && outer.bits <= inner.bits &&
         netaddr::MaskBytes(inner.addr, outer.bits) == outer.addr;
}

std::optional<Block> ParseBlock(const std::string& text) {
  std::optional<netaddr::IPPrefix> prefix = netaddr::ParseIPPrefix(text);
  if (!prefix || prefix->addr.Is4In6()) return std::nullopt;
  return Block{netaddr::MaskBytes(prefix->addr.bytes, prefix->bits), prefix->bits, prefix->addr.is4};
}

std::string Text(const Block& p) {
  netaddr::IPAddr addr;
  addr.bytes = p.addr;
  addr.is4 = p.is4;
  return netaddr::FormatIPAddr(addr) + "/" + std::to_string(p.bits);
}

// Takes `cut` out of the disjoint blocks of `set` (same family). At most one block holds
// `cut`; it is replaced by the siblings on the path down to `cut`, lower half first.
// Otherwise the blocks inside `cut` sit together in address order and go.
void Remove(std::set<Block>& set, const Block& cut) {
  // Using 128 bits steps past every block that starts at the cut's address, so the block before is
  // the only possible holder.
  auto it = set.upper_bound(Block{cut.addr, 128, cut.is4});
  if (it != set.begin() && Contains(*std::prev(it), cut)) {
    const Block holder = *std::prev(it);
    set.erase(std::prev(it));
    for (int b = holder.bits; b < cut.bits; ++b) {
      Block sibling{netaddr::MaskBytes(cut.addr, b + 1), b + 1, cut.is4};
      if (Bit(cut.addr, b)) {
        ClearBit(sibling.addr, b);
      } else {
        SetBit(sibling.addr, b);
      }
      set.insert(sibling);
    }
    return;
  }
  const Bytes last = LastAddress(cut);
  // Length 0 sorts first, so a block starting at the cut's own address is included.
  it = set.lower_bound(Block{cut.addr, 0, cut.is4});
  while (it != set.end() && it->addr <= last) it = set.erase(it);
}

}  // namespace

Result<std::vector<std::string>> Subtract(const std::vector<std::string>& base,
                                          const std::vector<std::string>& removed) {
  std::vector<Block> cuts;
  std::set<std::string> out;
  for (size_t i = 0; i < base.size(); ++i) {
    std::optional<Block> start = ParseBlock(base[i]);
    if (!start) return Error::New("invalid_excluded_rule");
    // Removed entries are parsed once, after the first base entry: a bad first base is reported
    // ahead of a bad removal, and an empty base never looks at the removals.
    if (i == 0) {
      for (const std::string& text : removed) {
        std::optional<Block> cut = ParseBlock(text);
        if (!cut) return Error::New("invalid_required_rule");
        cuts.push_back(*cut);
      }
    }
    std::set<Block> working{*start};
    for (const Block& cut : cuts) {
      if (cut.is4 == start->is4) Remove(working, cut);
    }
    for (const Block& p : working) {
      out.insert(Text(p));
      // Counts distinct texts over all bases, so repeats use up none of the limit.
      if (out.size() > kMaxSubtractPrefixes) return Error::New("route_count_limit");
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

}  // namespace velora::mobilepolicy
