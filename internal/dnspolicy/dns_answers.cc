/*
 * Builds both negative answers by cutting the query down to its header and question and
 * overwriting the header fields.
 */
#include "internal/dnspolicy/dns_answers.h"

namespace velora::dnspolicy {
namespace {

std::vector<uint8_t> NegativeAnswer(DnsBytes query, uint16_t id, uint8_t flagsLow) {
  // Too short for a header means an empty result, so the fixed byte positions written below always
  // exist.
  if (query.size() < kDnsHeaderSize) return {};
  auto question = parseDnsQuestion(query);
  const size_t keep = question.ok() ? question->next : kDnsHeaderSize;
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(keep));
  setTransactionID(out, id);
  out[2] = 0x81;
  out[3] = flagsLow;
  // The question was dropped, so its count must be 0.
  if (!question.ok()) out[4] = out[5] = 0;
  std::fill(out.begin() + 6, out.begin() + 12, 0);
  return out;
}

}  // namespace

std::vector<uint8_t> buildNXDomain(DnsBytes query, uint16_t id) { return NegativeAnswer(query, id, 0x83); }
std::vector<uint8_t> buildServFail(DnsBytes query, uint16_t id) { return NegativeAnswer(query, id, 0x82); }

}  // namespace velora::dnspolicy
