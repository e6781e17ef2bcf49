/*
 * Takes the state file's lock on Windows by polling LockFileEx for one byte, and hands the handle
 * to an object whose destruction unlocks and closes it.
 */
#include <windows.h>

#include "internal/runtime/utf16.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/state/state_file_lock.h"

namespace velora::ternwick::state {
namespace {

class byteLock : public StateFileLock {
 public:
  explicit byteLock(HANDLE h) : h_(h) {}
  ~byteLock() override {
    OVERLAPPED at{};
    UnlockFileEx(h_, 0, 1, 0, &at);
    CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<StateFileLock>> lockStateFile(const Ctx& ctx, const std::string& path) {
  const std::u16string wide = Utf8ToUtf16(path);
  // Sharing read and write lets a second process open the file too, so contention shows up at the
  // lock, where it is retried.
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return exitcodes::kCredentialUnavailable;
  for (;;) {
    // The zeroed offset selects byte 0; the destructor must unlock the same range.
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return std::unique_ptr<StateFileLock>(new byteLock(h));
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) break;
    if (ctx->WaitFor(std::chrono::milliseconds(10))) break;
  }
  CloseHandle(h);
  return exitcodes::kCredentialUnavailable;
}

}  // namespace velora::ternwick::state
