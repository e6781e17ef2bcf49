/*
 * Reads a text table of address ranges and country codes, then answers lookups by longest matching
 * prefix. Parse stores IPv4 and IPv6 ranges alike as 128-bit networks, in one list per prefix
 * length, and sorts each list so that Country can search it by bisection. The table is handed out
 * as const once filled, and one bad line fails the whole parse.
 */
#include "internal/dnspolicy/ip_country_table.h"

#include <algorithm>
#include <string_view>

#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/line_reader.h"
#include "internal/dnspolicy/text_util.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

// The 128-bit form: IPv4 (and IPv4-mapped) addresses as ::ffff:a.b.c.d.
std::array<uint8_t, 16> Widen(const netaddr::IPAddr& a) {
  if (!a.is4) return a.bytes;
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xFF;
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, out.begin() + 12);
  return out;
}

// Upper case only: "US" passes, "us" and "USA" do not.
bool IsCountryCode(std::string_view code) {
  return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

Result<std::shared_ptr<const IpCountryTable>> IpCountryTable::Parse(std::istream& in) {
  auto table = std::shared_ptr<IpCountryTable>(new IpCountryTable());
  LineReader reader(in);
  while (auto raw = reader.Next()) {
    const std::string_view line = TrimSpace(*raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) return Errorf("line %d: expected a prefix and a country code", reader.lineNumber());
    const std::string_view range = line.substr(0, gap);
    // Everything after the gap is the code, so a remark at the end of a line makes it invalid.
    const std::string code = std::string(TrimSpace(line.substr(gap)));
    if (!IsCountryCode(code)) return Errorf("line %d: invalid country code %q", reader.lineNumber(), code);
    Entry e;
    e.code = code;
    if (auto prefix = netaddr::ParseIPPrefix(range)) {
      e.bits = prefix->bits + (prefix->addr.is4 ? 96 : 0);
      e.network = netaddr::MaskBytes(Widen(prefix->addr), e.bits);
    } else if (auto addr = netaddr::ParseIPAddr(range); addr && addr->zone.empty()) {
      e.bits = 128;
      e.network = Widen(*addr);
    } else {
      return Errorf("line %d: invalid address range %q", reader.lineNumber(), range);
    }
    table->byLength_[static_cast<size_t>(e.bits)].push_back(std::move(e));
  }
  if (reader.err()) return Errorf("read country table near line %d: %w", reader.lineNumber(), reader.err());
  for (auto& list : table->byLength_) {
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.network < b.network; });
  }
  return std::shared_ptr<const IpCountryTable>(std::move(table));
}

std::string IpCountryTable::Country(std::span<const uint8_t> address) const {
  auto addr = netaddr::IPAddrFromBytes(address);
  if (!addr) return {};
  const std::array<uint8_t, 16> wide = Widen(*addr);
  for (int bits = 128; bits >= 0; --bits) {
    const auto& list = byLength_[static_cast<size_t>(bits)];
    if (list.empty()) continue;
    const std::array<uint8_t, 16> key = netaddr::MaskBytes(wide, bits);
    auto it = std::lower_bound(list.begin(), list.end(), key,
                               [](const Entry& e, const std::array<uint8_t, 16>& k) { return e.network < k; });
    // lower_bound yields the first network not below the key, which may be a different one, so
    // equality is checked too.
    if (it != list.end() && it->network == key) return it->code;
  }
  return {};
}

}  // namespace velora::dnspolicy
