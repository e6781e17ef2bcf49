// Test-only helpers that write DNS messages byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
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

}  // namespace velora::dnspolicy::testing
