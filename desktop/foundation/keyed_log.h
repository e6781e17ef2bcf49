// The logging front of the network, DNS and tunnel code: catalogue keys rendered through a
// translation function and written to a sink with a level and a short category.
//
// The sink and the translation are supplied by the owner (the application's logger and
// translator); without them lines go nowhere and keys render as their built-in English
// text. Thread-safe: const after construction.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/runtime/format.h"

namespace velora {

enum class TunnelLogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

// The built-in English text of a catalogue key used by the tunnel; the key itself when
// the table has no entry.
std::string_view TunnelEnglishText(std::string_view key);

class TunnelLog {
 public:
  using Sink = std::function<void(TunnelLogLevel level, std::string_view category, const std::string& message)>;
  using Translate = std::function<std::string(std::string_view key)>;

  TunnelLog() = default;
  TunnelLog(Sink sink, TunnelLogLevel level, Translate translate = {})
      : sink_(std::move(sink)), level_(level), translate_(std::move(translate)) {}

  bool Enabled(TunnelLogLevel level) const { return sink_ && level <= level_; }
  // The catalogue text of `key` in the configured language.
  std::string Text(std::string_view key) const {
    return translate_ ? translate_(key) : std::string(TunnelEnglishText(key));
  }
  template <class... Args>
  std::string Format(std::string_view key, const Args&... args) const {
    return Sprintf(Text(key), args...);
  }
  // A line whose text is the catalogue entry of `key`. Skipped (no translation, no
  // formatting) when the level is off.
  template <class... Args>
  void Key(TunnelLogLevel level, std::string_view category, std::string_view key, const Args&... args) const {
    if (!Enabled(level)) return;
    sink_(level, category, Format(key, args...));
  }
  // A line with a fixed format string that is not a catalogue entry.
  template <class... Args>
  void Raw(TunnelLogLevel level, std::string_view category, std::string_view format, const Args&... args) const {
    if (!Enabled(level)) return;
    sink_(level, category, Sprintf(format, args...));
  }

 private:
  Sink sink_;
  TunnelLogLevel level_ = TunnelLogLevel::kInfo;
  Translate translate_;
};

}  // namespace velora
