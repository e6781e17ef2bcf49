/*
 * Turns a level, a category and a finished message into one timestamped line, appends it to a file
 * or standard output, then hands the same text to an optional sink. WriteMessage is the meeting
 * point: it filters by level, builds the line, writes it under write_mu_, then copies the sink
 * under sinkMu_ and calls it with neither lock held. Close takes write_mu_ too, so it cannot pull
 * the file away in the middle of a line.
 */
#include "desktop/foundation/logger.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "desktop/foundation/translator.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  // localtime_s and localtime_r fill this local struct, so threads logging together do not share
  // localtime's static buffer.
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

int32_t parseLogLevel(std::string_view name) {
  std::string lower;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F become where char is signed.
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "error") return kLogError;
  if (lower == "warn" || lower == "warning") return kLogWarn;
  if (lower == "debug") return kLogDebug;
  if (lower == "trace") return kLogTrace;
  return kLogInfo;
}

std::string_view LogLevelLineName(int32_t level) {
  switch (level) {
    case kLogError: return "ERROR";
    case kLogWarn: return "WARN";
    case kLogDebug: return "DEBUG";
    case kLogTrace: return "TRACE";
    default: return "INFO";
  }
}

std::string_view LogLevelName(int32_t level) {
  switch (level) {
    case kLogError: return "error";
    case kLogWarn: return "warn";
    case kLogDebug: return "debug";
    case kLogTrace: return "trace";
    default: return "info";
  }
}

Result<std::shared_ptr<Logger>> Logger::NewLogger(const std::string& filename, int32_t level) {
  if (filename.empty()) return std::shared_ptr<Logger>(new Logger(stdout, false, "", level));
  // Cleared first so that a failed open which leaves errno alone reports "cannot open file" rather
  // than the text of some earlier error.
  errno = 0;
  std::FILE* file = OpenFileUtf8(filename, "a");
  if (file == nullptr) {
    velora::Error cause = velora::Error::New(errno != 0 ? std::strerror(errno) : "cannot open file");
    return velora::Error::WithCauses(TranslateGlobal("cannot_open_log_file", filename, cause), {cause});
  }
  return std::shared_ptr<Logger>(new Logger(file, true, filename, level));
}

Logger::Logger(std::FILE* file, bool owns_file, std::string filename, int32_t level)
    : level_(level), file_(file), owns_file_(owns_file), filename_(std::move(filename)) {}

Logger::~Logger() { Close(); }

// Clearing file_ makes a second Close, or the destructor after Close, do nothing. Standard output
// is not owned, so it stays open and usable.
void Logger::Close() {
  std::lock_guard lock(write_mu_);
  if (owns_file_ && file_ != nullptr) std::fclose(file_);
  if (owns_file_) file_ = nullptr;
}

// A thread that has already copied the old sink may still call it after this returns, so whatever
// the old sink refers to must outlive such calls.
void Logger::SetSink(Sink sink) {
  std::unique_lock lock(sinkMu_);
  sink_ = std::move(sink);
}

// The message is passed as an argument, not as the format, so per-cent signs in it are not
// interpreted a second time.
std::string Logger::FormatLine(std::string_view time, int32_t level, std::string_view category,
                               std::string_view message) {
  if (category.empty()) return Sprintf("[%s] [%-5s] %s", time, LogLevelLineName(level), message);
  return Sprintf("[%s] [%-5s] [%-5s] %s", time, LogLevelLineName(level), category, message);
}

std::string_view Logger::SinkLevelOf(std::string_view line) {
  // The marks have no closing bracket because short names are padded: WARN is written as "[WARN
  // ]". Order decides when a line holds several marks.
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"[ERROR", "error"}, {"[WARN", "warn"}, {"[DEBUG", "debug"}, {"[TRACE", "trace"}};
  for (const auto& [mark, name] : kMarks) {
    if (line.find(mark) != std::string_view::npos) return name;
  }
  return "info";
}

void Logger::WriteMessage(int32_t level, std::string_view category, std::string_view message) {
  if (level > GetLevel()) return;
  std::string line = FormatLine(LocalTimeText(), level, category, message);
  {
    std::lock_guard lock(write_mu_);
    if (file_ != nullptr) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fputc('\n', file_);
      std::fflush(file_);
    }
  }
  Sink sink;
  {
    std::shared_lock lock(sinkMu_);
    sink = sink_;
  }
  // Runs even after Close, when the file step is skipped. Threads can be in the sink at the same
  // moment, and may reach it in another order than their lines have in the file.
  if (sink) sink(SinkLevelOf(line), line);
}

std::string Logger::CallerPrefix(const FormatAt& where) {
  std::string_view file = where.file != nullptr ? where.file : "";
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string_view function = where.function != nullptr ? where.function : "";
  // The parameter list goes first, since it may itself hold spaces and "::". "void a::B::run(int
  // x)" becomes "void a::B::run", then "a::B::run", then "run".
  if (size_t paren = function.find('('); paren != std::string_view::npos) function = function.substr(0, paren);
  if (size_t space = function.rfind(' '); space != std::string_view::npos) function.remove_prefix(space + 1);
  if (size_t scope = function.rfind("::"); scope != std::string_view::npos) function.remove_prefix(scope + 2);
  if (file.empty()) return "";
  return Sprintf("[%s:%d %s] ", file, where.line, function);
}

std::shared_ptr<Logger> GetGlobalLogger() {
  // Dereferenced without a check because an empty filename takes the standard output branch, which
  // cannot return an error.
  static const std::shared_ptr<Logger> global = *Logger::NewLogger("", kLogInfo);
  return global;
}

void logErrorMessage(std::string_view message) {
  if (std::shared_ptr<GlobalClient> client = currentGlobalClient()) {
    client->ClientLogError(message);
    return;
  }
  GetGlobalLogger()->WriteMessage(kLogError, "", message);
}

}  // namespace velora
