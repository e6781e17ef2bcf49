// The activity log: one text line for every log entry the window shows.
//
// Line: "<UTC time to the second>Z [<level>] <message>" and a line feed, each line feed
// of the message written as one space. The file (mode 0600) is opened and closed for
// every line. At 8 MiB it moves to "<path>.1" (replacing an older one) and a new file
// starts, so the log never grows without bound; an export joins the two.
//
// One process-wide log (appendGUIActivityLog) writes to guiActivityLogPath(); appends do
// nothing until initializeGUIActivityLogging has succeeded. Thread-safe: one lock orders
// the lines of concurrent callers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr uint64_t kGUIActivityLogLimit = 8ull << 20;

class GUIActivityLog {
 public:
  // `path` is asked at every append (an empty path writes nothing).
  GUIActivityLog(std::function<std::string()> path, uint64_t limit = kGUIActivityLogLimit)
      : path_(std::move(path)), limit_(limit) {}

  // Prepares the log's folder; on success appends are enabled.
  Error Initialize();
  // Writes one line; failures are ignored.
  void Append(std::string_view level, std::string_view message);
  // The rotated part followed by the current file; the current file must exist.
  Result<std::string> ReadAll();

 private:
  std::function<std::string()> path_;
  const uint64_t limit_;
  std::mutex mu_;
  bool enabled_ = false;  // guarded by mu_
};

// "%s [%s] %s" with the time as RFC 3339 UTC to the second and line feeds as spaces.
std::string formatGUIActivityLine(std::string_view time, std::string_view level, std::string_view message);

// The process-wide log on guiActivityLogPath().
Error initializeGUIActivityLogging();
void appendGUIActivityLog(std::string_view level, std::string_view message);
Result<std::string> readGUIActivityLog();

}  // namespace velora
