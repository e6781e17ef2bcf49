// Test-only helpers that write DNS messages byte by byte.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <vector>

namespace velora::dnspolicy::testing {

class MessageBuilder {
 public:
  MessageBuilder& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  MessageBuilder& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  MessageBuilder& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  MessageBuilder& Raw(std::initializer_list<uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  MessageBuilder& Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
  }
  // A name in uncompressed labels ("example.com" or "." for the root); no terminator
  // when `terminate` is false (to append a pointer).
  MessageBuilder& Name(std::string_view dotted, bool terminate = true) {
    while (!dotted.empty() && dotted != ".") {
      size_t dot = dotted.find('.');
      std::string_view label = dotted.substr(0, dot);
      U8(static_cast<uint8_t>(label.size()));
      bytes_.insert(bytes_.end(), label.begin(), label.end());
      dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    if (terminate) U8(0);
    return *this;
  }
  MessageBuilder& Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }
  MessageBuilder& Question(std::string_view name, uint16_t type = 1, uint16_t cls = 1) {
    return Name(name).U16(type).U16(cls);
  }
  // A record whose owner is a pointer to the question name at offset 12.
  MessageBuilder& Record(uint16_t type, uint32_t ttl, std::initializer_list<uint8_t> rdata, uint16_t cls = 1) {
    Pointer(12).U16(type).U16(cls).U32(ttl).U16(static_cast<uint16_t>(rdata.size()));
    return Raw(rdata);
  }
  std::vector<uint8_t> Build() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

inline std::vector<uint8_t> Query(uint16_t id, std::string_view name, uint16_t type = 1) {
  return MessageBuilder().Header(id, 0x0100, 1, 0).Question(name, type).Build();
}

// A response to `query`: its ID and question (up to the end of the question), `flags`,
// and one A (4 bytes) or AAAA (16 bytes) record per address, owned by the question name.
inline std::vector<uint8_t> AnswerTo(const std::vector<uint8_t>& query, uint16_t flags,
                                     const std::vector<std::vector<uint8_t>>& ips = {}, uint32_t ttl = 60) {
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + query[end];
  end += 5;  // the terminating zero, QTYPE and QCLASS
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(std::min(end, query.size())));
  out[2] = static_cast<uint8_t>(flags >> 8);
  out[3] = static_cast<uint8_t>(flags);
  out[6] = static_cast<uint8_t>(ips.size() >> 8);
  out[7] = static_cast<uint8_t>(ips.size());
  out[8] = out[9] = out[10] = out[11] = 0;
  for (const auto& ip : ips) {
    const uint16_t type = ip.size() == 4 ? 1 : 28;
    const uint8_t rec[] = {0xC0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1,
                           static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                           static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0,
                           static_cast<uint8_t>(ip.size())};
    out.insert(out.end(), std::begin(rec), std::end(rec));
    out.insert(out.end(), ip.begin(), ip.end());
  }
  return out;
}

}  // namespace velora::dnspolicy::testing
