// Sweeping the temporary files of atomic writes that never finished. The names come from
// TemporaryName in atomic_file_linux.cc and atomic_file_win.cc.
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/process_alive.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

// Empty text counts as no digits, so a name that stops right after the prefix or a dash is not
// taken for a leftover.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id of a name "<file>.tmp-<pid>-<digits>"; none for any other name.
std::optional<uint64_t> LeftoverWriter(std::string_view name, std::string_view file) {
  // For file "a.json", the name "a.json.tmp-812-99" leaves "812-99" after the head and gives 812.
  // A further dash, as in "812-99-1", fails the digit check on the tail.
  const std::string head = std::string(file) + ".tmp-";
  if (!name.starts_with(head)) return std::nullopt;
  name.remove_prefix(head.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || !AllDigits(name.substr(0, dash)) || !AllDigits(name.substr(dash + 1))) {
    return std::nullopt;
  }
  uint64_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // Digits alone can still exceed 64 bits; such a name yields no process id, so its file is kept.
  if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
  return pid;
}

// Removes the regular files and links beside `path` whose names `stale` picks.
Error RemoveBeside(const std::string& path, const std::function<bool(std::string_view)>& stale) {
  const std::filesystem::path target = PathFromUtf8(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return Errorf("list %s: %s", PathToUtf8(dir), ec.message());
  }
  std::vector<Error> errors;
  // A failed increment turns the iterator into the end iterator and sets `ec`, which is checked
  // after the loop. The calls inside use their own error codes so they can't overwrite it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!stale(PathToUtf8(it->path().filename()))) continue;
    std::error_code status_ec;
    // Looks at the link itself: a link to a folder is not a directory here, so the link is removed
    // and the folder stays.
    const std::filesystem::file_status status = it->symlink_status(status_ec);
    if (status_ec || std::filesystem::is_directory(status)) continue;  // never a folder
    std::error_code remove_ec;
    // False without an error code means the file was already gone, which is no failure. Real
    // failures are collected so that one stubborn file doesn't stop the sweep.
    if (!std::filesystem::remove(it->path(), remove_ec) && remove_ec) {
      errors.push_back(Errorf("remove unfinished write %s: %s", PathToUtf8(it->path()), remove_ec.message()));
    }
  }
  if (ec) errors.push_back(Errorf("list %s: %s", PathToUtf8(dir), ec.message()));
  return Error::Join(errors);
}

}  // namespace

Error RemoveAtomicWriteLeftovers(const std::string& path) {
  const std::string file = PathToUtf8(PathFromUtf8(path).filename());
  // A path ending in a slash has no file name; going on would match names that start with a bare
  // ".tmp-".
  if (file.empty()) return Error();
  return RemoveBeside(path, [&](std::string_view name) {
    const std::optional<uint64_t> writer = LeftoverWriter(name, file);
    return writer && !ProcessRunning(*writer);
  });
}

Error RemovePrefixedWriteLeftovers(const std::string& path, std::string_view temporary_prefix) {
  // An empty prefix would match any name made of digits alone, so nothing is removed.
  if (temporary_prefix.empty()) return Error();
  return RemoveBeside(path, [&](std::string_view name) {
    return name.starts_with(temporary_prefix) && AllDigits(name.substr(temporary_prefix.size()));
  });
}

}  // namespace velora
