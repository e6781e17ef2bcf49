/*
 * Appends time-stamped lines to a text file, moves the file aside when it is full, and reads both
 * parts back as one text. Initialize must succeed before Append writes; ReadAll does not ask for
 * it. The three methods hold one mutex for their whole run, so a read never falls between a move
 * and the line that follows it. The free functions at the end pass their calls to a single
 * process-wide log.
 */
#include "desktop/gui/gui_activity_log.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/gui/gui_data_dir.h"
#include "desktop/gui/gui_time.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(PathFromUtf8(path), ec)) return Errorf("open %s: no such file or directory", path);
    return Errorf("open %s: cannot read", path);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file sets the failure bit on `bytes`, not on `in`, so it reads as an empty text
  // without error.
  if (in.bad()) return Errorf("read %s: I/O error", path);
  return bytes.str();
}

}  // namespace

std::string formatGUIActivityLine(std::string_view time, std::string_view level, std::string_view message) {
  std::string flat(message);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  return Sprintf("%s [%s] %s", time, level, flat) + "\n";
}

Error GUIActivityLog::Initialize() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = prepareGUILogDirectory(path_())) return err;
  enabled_ = true;
  return Error();
}

void GUIActivityLog::Append(std::string_view level, std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enabled_) return;
  const std::string text_path = path_();
  if (text_path.empty()) return;
  const fs::path path = PathFromUtf8(text_path);
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // Tested before writing, so the last line may carry a file past the limit. A missing file sets
  // `ec` and skips the move.
  if (!ec && size >= limit_) fs::rename(path, PathFromUtf8(text_path + ".1"), ec);  // a failed move keeps appending
  // Asked after the move, so the fresh file that follows a rotation also gets its mode set below.
  const bool existed = fs::exists(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
  if (!existed) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  out << formatGUIActivityLine(formatGUITime(std::chrono::system_clock::now()), level, message);
}

Result<std::string> GUIActivityLog::ReadAll() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = path_();
  if (path.empty()) return Error::New("open : no such file or directory");
  Result<std::string> current = ReadWhole(path);
  if (!current.ok()) return current.error();
  std::error_code ec;
  if (!fs::exists(PathFromUtf8(path + ".1"), ec)) return current;
  Result<std::string> older = ReadWhole(path + ".1");
  if (!older.ok()) return older.error();
  return *older + *current;
}

namespace {

GUIActivityLog& ProcessActivityLog() {
  static GUIActivityLog* log = new GUIActivityLog(guiActivityLogPath);  // lives until exit
  return *log;
}

}  // namespace

Error initializeGUIActivityLogging() { return ProcessActivityLog().Initialize(); }
void appendGUIActivityLog(std::string_view level, std::string_view message) {
  ProcessActivityLog().Append(level, message);
}
Result<std::string> readGUIActivityLog() { return ProcessActivityLog().ReadAll(); }

}  // namespace velora
