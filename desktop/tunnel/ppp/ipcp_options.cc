/*
 * Walks IPCP option lists, which are runs of type, length and value whose length byte also counts
 * the two header bytes. One header check drives both the strict parse and the single-option
 * lookup, so neither reads past the span. The parse keeps options of unknown type, and joining its
 * result gives back the same bytes.
 */
#include "desktop/tunnel/ppp/ipcp_options.h"

#include "internal/runtime/format.h"

namespace velora {
namespace {

bool IsIPv4Option(uint8_t type) {
  return type == kIPCPOptIPAddress || type == kIPCPOptPrimaryDNS || type == kIPCPOptSecondaryDNS;
}

// Checks the option header at `off`; returns its length.
Result<size_t> OptionLength(std::span<const uint8_t> bytes, size_t off) {
  // Both callers loop while off < bytes.size(), so this subtraction cannot wrap.
  const size_t left = bytes.size() - off;
  if (left < 2) return Error::New("truncated IPCP option header");
  const size_t len = bytes[off + 1];
  // A length of 0 would leave the callers' loops at the same offset for good, and one above `left`
  // would read past the end.
  if (len < 2 || len > left) {
    return Errorf("invalid IPCP option length %d for %d remaining bytes", len, left);
  }
  return len;
}

}  // namespace

Result<std::vector<IPCPOption>> ParseIPCPOptions(std::span<const uint8_t> bytes) {
  std::vector<IPCPOption> out;
  bool seen[3] = {false, false, false};
  for (size_t off = 0; off < bytes.size();) {
    Result<size_t> len = OptionLength(bytes, off);
    if (!len.ok()) return len.error();
    const uint8_t type = bytes[off];
    if (IsIPv4Option(type)) {
      if (*len != 6) return Errorf("invalid IPCP IPv4 option length %d", *len);
      bool& was = seen[type == kIPCPOptIPAddress ? 0 : type == kIPCPOptPrimaryDNS ? 1 : 2];
      if (was) return Errorf("duplicate IPCP IPv4 option %d", type);
      was = true;
    }
    out.emplace_back(bytes.begin() + off, bytes.begin() + off + *len);
    off += *len;
  }
  return out;
}

Result<std::optional<IPv4Bytes>> FindIPCPIPv4Option(std::span<const uint8_t> bytes, uint8_t type) {
  for (size_t off = 0; off < bytes.size();) {
    Result<size_t> len = OptionLength(bytes, off);
    if (!len.ok()) return len.error();
    // The walk ends at the first match, so whatever follows it is neither checked nor searched for
    // duplicates.
    if (bytes[off] == type) {
      if (*len != 6) return Errorf("IPCP IPv4 option has length %d, want 6", *len);
      IPv4Bytes addr;
      std::copy(bytes.begin() + off + 2, bytes.begin() + off + 6, addr.begin());
      return std::optional<IPv4Bytes>(addr);
    }
    off += *len;
  }
  return std::optional<IPv4Bytes>();
}

std::vector<uint8_t> JoinIPCPOptions(const std::vector<IPCPOption>& options) {
  std::vector<uint8_t> out;
  for (const IPCPOption& o : options) out.insert(out.end(), o.begin(), o.end());
  return out;
}

}  // namespace velora
