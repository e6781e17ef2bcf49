/*
 * Implements the machine lock as a named mutex held by one thread per lease. start launches the
 * thread and blocks until it reports success or an error; Close sets the stop flag, wakes the
 * thread and joins it. mu_ guards both result_ and stop_, and the one condition variable carries
 * signals in both directions.
 */
#include <windows.h>
#include <sddl.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/machine/machine_lock.h"

namespace velora::ternwick::machine {
namespace {

constexpr const wchar_t* kMutexName = L"Global\\Kestrune.NetworkExit.v1";
// The mask granted to AU matches the access requested in CreateMutexExW, so the two must change
// together.
constexpr const wchar_t* kMutexSDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)";

// The mutex belongs to the thread that took it, so one thread takes it, waits for the
// stop signal and releases it.
class mutexLease : public Lease {
 public:
  mutexLease() = default;
  ~mutexLease() override { (void)Close(); }

  Error start() {
    owner_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    // The predicate covers a thread that has reported before this wait begins.
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

  Error Close() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Concurrent callers block in call_once until the join is done, so none returns while the
    // mutex is still held.
    std::call_once(joinOnce_, [&] {
      if (owner_.joinable()) owner_.join();
    });
    return {};
  }

 private:
  void report(Error err) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(err);
    }
    cv_.notify_all();
  }

  void run() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexSDDL, SDDL_REVISION_1, &sd, nullptr)) {
      report(exitcodes::kInternalFailure);
      return;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE mutex = CreateMutexExW(&sa, kMutexName, 0, 0x00100001);
    LocalFree(sd);
    if (!mutex) {
      report(exitcodes::kAlreadyRunning);
      return;
    }
    const DWORD wait = WaitForSingleObject(mutex, 0);
    // An abandoned mutex means its last owner thread ended without releasing it; ownership still
    // passes to this thread, so it counts as acquired.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      CloseHandle(mutex);
      report(exitcodes::kAlreadyRunning);
      return;
    }
    // The empty error lets start return success while this thread goes on holding the mutex.
    report({});
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
    lock.unlock();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }

  std::thread owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> result_;
  bool stop_ = false;
  std::once_flag joinOnce_;
};

}  // namespace

Result<std::unique_ptr<Lease>> LockProvider::Acquire(const Ctx& ctx) const {
  if (Error err = ctx->Err()) return err;
  auto lease = std::make_unique<mutexLease>();
  if (Error err = lease->start()) return err;
  if (Error err = ctx->Err()) return err;  // the lease's destructor releases the mutex
  return std::unique_ptr<Lease>(std::move(lease));
}

}  // namespace velora::ternwick::machine
