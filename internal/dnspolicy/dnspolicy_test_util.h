// Test support shared by the policy tests: rules written in one line and a log sink
// that keeps what it was given.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dnspolicy/dns_log.h"
#include "internal/dnspolicy/dns_policy.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy::testing {

inline DnsPolicy Suffix(const char* s, const char* g) { return DnsPolicy{s, "", "", "", g}; }
inline DnsPolicy Full(const char* s, const char* g) { return DnsPolicy{"", s, "", "", g}; }
inline DnsPolicy Regexp(const char* s, const char* g) { return DnsPolicy{"", "", s, "", g}; }
inline DnsPolicy Keyword(const char* s, const char* g) { return DnsPolicy{"", "", "", s, g}; }

// A log sink that keeps every rendered line.
struct CapturedLog {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string_view format, std::span<const FmtArg> args) {
      lines.push_back(FormatArgs(format, args));
    };
  }
};

}  // namespace velora::dnspolicy::testing
