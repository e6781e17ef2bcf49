// The optional printf-style log sink of the DNS components.
//
// A sink receives a Go printf format text and its arguments (rendered with Sprintf by
// whoever owns the log); an empty sink means "log nothing", except where a component
// documents a fall-back to the process's standard error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <span>
#include <string_view>

#include "internal/runtime/format.h"

namespace velora::dnspolicy {

using LogSink = std::function<void(std::string_view format, std::span<const FmtArg> args)>;

template <class... Args>
void Logf(const LogSink& sink, std::string_view format, const Args&... args) {
  if (!sink) return;
  if constexpr (sizeof...(Args) == 0) {
    sink(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    sink(format, list);
  }
}

// A sink that writes one rendered line to standard error.
LogSink StderrLogSink();

// A duration as log lines print it: "350ns", "12.5µs", "3.2ms", "1.25s", "2m3s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace velora::dnspolicy
