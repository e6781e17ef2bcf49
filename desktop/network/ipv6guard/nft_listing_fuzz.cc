// Feeds arbitrary bytes to the nftables table and chain listing readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/ipv6guard/nft_table_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velora::parseNftTableListing(text, "inet", "SSTP-IPv6-0123456789abcdef0123456789abcdef");
  (void)velora::parseNftChainListing(text, "inet", "SSTP-IPv6-0123456789abcdef0123456789abcdef");
  return 0;
}
