// Feeds arbitrary bytes (as sent by local clients and upstream servers) to the DNS
// message primitives and to the response check. The first byte chooses where the query
// ends and the response begins for ValidateResponse.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/dnspolicy/dns_message.h"
#include "internal/dnspolicy/validate_response.h"

using namespace velora::dnspolicy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DnsBytes msg(data, size);
  (void)parseDnsHeader(msg);
  (void)parseDnsQuestion(msg);
  (void)extractAnswerIPs(msg);
  (void)getRCode(msg);
  for (size_t offset : {size_t{0}, size_t{12}, size / 2, size}) (void)parseDnsName(msg, offset);
  if (size > 0) {
    const size_t split = 1 + (static_cast<size_t>(data[0]) * (size - 1)) / 255;
    (void)ValidateResponse(DnsBytes(data + 1, split - 1), DnsBytes(data + split, size - split));
    (void)ValidateResponse(DnsBytes(data + 1, size - 1), DnsBytes(data + 1, size - 1));
  }
  std::vector<uint8_t> copy(data, data + size);
  setTransactionID(copy, 0x1234);
  return 0;
}
