// Test helper: a TunnelLog that keeps its lines (English catalogue texts, every level).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/foundation/translator.h"
#include "desktop/foundation/keyed_log.h"

namespace velora::testlog {

struct LogLine {
  TunnelLogLevel level;
  std::string category;
  std::string text;
  // Has searches with this comparison, so level, category and text must all match exactly.
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; the level
// appears as its number.
inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << static_cast<int>(line.level) << " [" << line.category << "] " << line.text;
}

class LogLines {
 public:
  // Each call builds a new log, but all of them append to the same lines. The sink captures this
  // object by pointer, so it must outlive every log it handed out and must not be moved or copied
  // in their place.
  std::shared_ptr<const TunnelLog> log() {
    return std::make_shared<TunnelLog>(
        [this](TunnelLogLevel level, std::string_view category, const std::string& text) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back({level, std::string(category), text});
        },
        TunnelLogLevel::kTrace,
        [](std::string_view key) { return LookupCatalogText(key, "en").value_or(std::string(key)); });
  }
  std::vector<LogLine> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, so a test can walk it while other threads go on logging.
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Compares the whole text, not a part of it, and ignores level and category.
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& l) { return l.text == text; }));
  }
  bool Has(TunnelLogLevel level, const std::string& category, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(lines_.begin(), lines_.end(), LogLine{level, category, text}) != lines_.end();
  }
  std::vector<std::string> Texts(TunnelLogLevel level) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const LogLine& l : lines_) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace velora::testlog
