// Levelled, categorised log lines.
//
// A Logger writes one line per call to its log file or to standard output, in the
// format "[time] [LEVEL] [CAT  ] message" ("[time] [LEVEL] message" without category;
// level and category left-aligned in five columns), and hands every written line to an
// optional sink (the desktop front end turns lines into core events). Messages are Go
// printf formats rendered by Sprintf, also when there are no arguments.
//
// Thread-safe: any thread may log; lines never interleave. The sink runs on the logging
// thread outside every lock, so it may log again; it must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include "internal/runtime/shared_mutex.h"
#include <string>
#include <string_view>

#include "internal/runtime/format.h"
#include "internal/runtime/result.h"

namespace velora {

enum LogLevel : int32_t { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDebug = 3, kLogTrace = 4 };

// "error" 0, "warn"/"warning" 1, "debug" 3, "trace" 4; any letter case; anything else 2.
int32_t parseLogLevel(std::string_view name);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (INFO for levels outside 0..4).
std::string_view LogLevelLineName(int32_t level);
// "error", "warn", "info", "debug", "trace" (info for levels outside 0..4).
std::string_view LogLevelName(int32_t level);

class Logger {
 public:
  // Receives (level name such as "warn", line without its line break).
  using Sink = std::function<void(std::string_view level, std::string_view line)>;

  // Appends to `filename` (created when missing); "" writes to standard output. Fails
  // with the "cannot_open_log_file" message.
  static Result<std::shared_ptr<Logger>> NewLogger(const std::string& filename, int32_t level);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void ErrorWithCategory(std::string_view category, std::string_view format, const Args&... args) {
    Log(kLogError, category, format, args...);
  }
  template <class... Args>
  void WarnWithCategory(std::string_view category, std::string_view format, const Args&... args) {
    Log(kLogWarn, category, format, args...);
  }
  template <class... Args>
  void InfoWithCategory(std::string_view category, std::string_view format, const Args&... args) {
    Log(kLogInfo, category, format, args...);
  }
  template <class... Args>
  void DebugWithCategory(std::string_view category, std::string_view format, const Args&... args) {
    Log(kLogDebug, category, format, args...);
  }
  template <class... Args>
  void TraceWithCategory(std::string_view category, std::string_view format, const Args&... args) {
    Log(kLogTrace, category, format, args...);
  }
  template <class... Args>
  void Error(std::string_view format, const Args&... args) { Log(kLogError, "", format, args...); }
  template <class... Args>
  void Warn(std::string_view format, const Args&... args) { Log(kLogWarn, "", format, args...); }
  template <class... Args>
  void Info(std::string_view format, const Args&... args) { Log(kLogInfo, "", format, args...); }
  template <class... Args>
  void Debug(std::string_view format, const Args&... args) { Log(kLogDebug, "", format, args...); }
  template <class... Args>
  void Trace(std::string_view format, const Args&... args) { Log(kLogTrace, "", format, args...); }

  // The format of LogFunc, carrying the caller's source position (compiler built-ins:
  // std::source_location is not available with every supported compiler).
  struct FormatAt {
    template <class S>
    FormatAt(const S& text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),  // NOLINT
             const char* function = __builtin_FUNCTION())
        : format(text), file(file), line(line), function(function) {}
    std::string_view format;
    const char* file;
    int line;
    const char* function;
  };
  // At debug level or above: a "SYS" debug line prefixed with "[file:line function] ".
  template <class... Args>
  void LogFunc(FormatAt format, const Args&... args) {
    if (GetLevel() < kLogDebug) return;
    WriteMessage(kLogDebug, "SYS", CallerPrefix(format) + Sprintf(format.format, args...));
  }

  // Writes `level` lines with an already formatted message (no formatting applied)
  // when the level admits them. Used by logging fronts that format for themselves.
  void WriteMessage(int32_t level, std::string_view category, std::string_view message);

  // Logs at `level` (0..4; other values log at info) when the level admits it.
  template <class... Args>
  void Log(int32_t level, std::string_view category, std::string_view format, const Args&... args) {
    if (level < kLogError || level > kLogTrace) level = kLogInfo;
    if (level > GetLevel()) return;
    WriteMessage(level, category, Sprintf(format, args...));
  }

  void SetSink(Sink sink);
  void SetLevel(int32_t level) { level_.store(level); }
  int32_t GetLevel() const { return level_.load(); }
  bool Enabled(int32_t level) const { return level <= GetLevel(); }
  const std::string& filename() const { return filename_; }
  // Closes the log file (later lines are dropped); a no-op for standard output.
  void Close();

  // One formatted line without its line break ("" category: no category field).
  static std::string FormatLine(std::string_view time, int32_t level, std::string_view category,
                                std::string_view message);
  // The sink level of a line: the first of "[ERROR", "[WARN", "[DEBUG", "[TRACE" found
  // in the line gives "error", "warn", "debug", "trace"; none gives "info".
  static std::string_view SinkLevelOf(std::string_view line);

 private:
  Logger(std::FILE* file, bool owns_file, std::string filename, int32_t level);
  static std::string CallerPrefix(const FormatAt& where);

  SharedMutex sinkMu_;
  Sink sink_;
  std::atomic<int32_t> level_;
  std::mutex write_mu_;
  std::FILE* file_;
  bool owns_file_;
  std::string filename_;
};

// Same as Logger::NewLogger.
inline Result<std::shared_ptr<Logger>> NewLogger(const std::string& filename, int32_t level) {
  return Logger::NewLogger(filename, level);
}

// The process-wide logger on standard output at level info, created on first use.
std::shared_ptr<Logger> GetGlobalLogger();

template <class... Args>
void LogError(std::string_view format, const Args&... args) { GetGlobalLogger()->Error(format, args...); }
template <class... Args>
void LogWarn(std::string_view format, const Args&... args) { GetGlobalLogger()->Warn(format, args...); }
template <class... Args>
void LogInfo(std::string_view format, const Args&... args) { GetGlobalLogger()->Info(format, args...); }
template <class... Args>
void LogDebug(std::string_view format, const Args&... args) { GetGlobalLogger()->Debug(format, args...); }

// An error line through the current client's log (translator.h's slot), else through
// the process-wide logger.
void logErrorMessage(std::string_view message);
template <class... Args>
void logError(std::string_view format, const Args&... args) {
  logErrorMessage(Sprintf(format, args...));
}

}  // namespace velora
