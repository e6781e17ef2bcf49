/*
 * Splits and joins "host:port" text and reads port numbers. Brackets mark a host that contains
 * colons: splitting strips them and joining adds them back, so hosts are passed around without
 * them. Splitting does not check the port text; that is left to the two number readers, one strict
 * and one lenient.
 */
#include "internal/netaddr/host_port.h"

#include <charconv>
#include <string>

namespace velora::netaddr {

// Splits at the last colon: "[fd00::5]:53" gives "fd00::5" and "53". Host and port may both come
// out empty, as for ":".
std::optional<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t bracketScanFrom = 0;
  size_t closeScanFrom = 0;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The port separator must follow the closing bracket directly.
    if (close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    bracketScanFrom = 1;
    closeScanFrom = close + 1;
  } else {
    host = text.substr(0, colon);
    // Without brackets a second colon is ambiguous, so "::1" is refused instead of being read as
    // host ":" and port "1".
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    closeScanFrom = colon + 1;
  }
  if (text.find('[', bracketScanFrom) != std::string_view::npos) return std::nullopt;
  if (text.find(']', closeScanFrom) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

// A failed split is not yet an error: "[::1]" and "::1" both yield "::1", and empty text yields an
// empty host.
std::optional<std::string> HostOfAddress(std::string_view text) {
  if (auto split = SplitHostPort(text)) return std::move(split->host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  // No port follows: a bare host, or an IPv6 literal with its colons.
  if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// Expects a host without brackets; "[::1]" has colons too and would be wrapped a second time.
std::string BracketHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out.append("[").append(host).append("]");
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out = BracketHost(host);
  out.append(":").append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

// Accepts 0 to 65535 in digits only, without a sign. Leading zeros count towards the five
// characters: "00080" is 80, "000080" is refused.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  // Five digits reach at most 99999, which fits here, so the range check sees the true value.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Lenient reading without a port range: "+80" gives 80, "-1" gives -1 and "70000" stays 70000.
// Empty, partly numeric or overflowing text gives 0, which callers cannot tell from a real "0".
long long PortNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return negative ? -value : value;
}

}  // namespace velora::netaddr
