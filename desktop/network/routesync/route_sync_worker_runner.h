// The Windows route worker of one Apply: one hidden PowerShell process that stays alive
// for the Apply and runs, strictly one at a time, only the commands authorised when the
// Apply began (its capability). Each command travels as one request line on the
// worker's standard input and comes back as one response line (route_sync_worker_frames.h).
// The first failed, refused, late or malformed exchange kills the worker, and every
// later command of the Apply fails without being retried.
//
// Calling order: construct, any number of Run, then Close (also after failures).
// Thread-safety: Run and Close hold `mu_` for their whole run and may come from
// different threads; the kill hooks (Apply context, request context, Close's exit timer)
// only kill the process, which is safe at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/foundation/os/worker_process.h"
#include "desktop/network/routesync/route_sync_worker_frames.h"
#include "internal/runtime/context.h"

namespace velora {

// The PowerShell text of the worker: the ready line, then one request in, one response
// out until its input ends.
std::string routeSyncWorkerScript();

class routeSyncWindowsApplyRunner : public gatewayRunner {
 public:
  using Timing = std::function<void(const std::string&, Clock::time_point)>;
  using Command = std::function<std::optional<gatewayCommand>()>;

  // `allowed`: the pre-authorised commands (those routeSyncWorkerEncodedCommand refuses
  // are left out and refused at Run). `powershell_path`: the one program a command may
  // name. The worker process is the worker script run by Windows PowerShell.
  routeSyncWindowsApplyRunner(Ctx apply_ctx, const std::vector<gatewayCommand>& allowed, Timing timing,
                              std::string powershell_path = windowsPowerShellProgram());
  ~routeSyncWindowsApplyRunner() override;
  routeSyncWindowsApplyRunner(const routeSyncWindowsApplyRunner&) = delete;
  routeSyncWindowsApplyRunner& operator=(const routeSyncWindowsApplyRunner&) = delete;

  CommandOutput Run(const Ctx& ctx, const gatewayCommand& command) override;
  // Ends the worker; the collected problems joined, or success. A second Close is a no-op.
  Error Close();

  // Seams (tests): the worker process, the per-request limit and the exit grace at Close.
  Command command;
  Clock::duration requestTimeout = std::chrono::seconds(15);
  Clock::duration exitGrace = std::chrono::seconds(1);

 private:
  static std::string windowsPowerShellProgram();
  Error start(const Ctx& request_ctx);
  void fail();
  // One line of standard output without its line feed (and a carriage return before it);
  // nullopt with `*err` unset at the end of the stream.
  std::optional<std::string> readLine(Error* err);
  void logTiming(const std::string& stage, Clock::time_point start) const;

  std::mutex mu_;
  Ctx ctx_;
  std::set<std::string> allowed_;
  Timing timing_;
  std::string powershell_;
  std::unique_ptr<WorkerProcess> process_;
  std::string pending_;  // output read past the last line
  std::shared_ptr<routeSyncWorkerBoundedError> stderr_;
  std::optional<uint64_t> apply_hook_;
  uint64_t requestID_ = 0;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace velora
