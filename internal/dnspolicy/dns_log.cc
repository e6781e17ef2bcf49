#include "internal/dnspolicy/dns_log.h"

#include <cstdio>
#include <string>

namespace velora::dnspolicy {

LogSink StderrLogSink() {
  return [](std::string_view format, std::span<const FmtArg> args) {
    std::string line = FormatArgs(format, args);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

}  // namespace velora::dnspolicy
