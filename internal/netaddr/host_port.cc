#include "internal/netaddr/host_port.h"

#include <charconv>

namespace velora::netaddr {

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
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    closeScanFrom = colon + 1;
  }
  if (text.find('[', bracketScanFrom) != std::string_view::npos) return std::nullopt;
  if (text.find(']', closeScanFrom) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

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
