/*
 * Runs an Apply's authorised commands through one PowerShell process that is started by the first
 * accepted Run, not by the constructor. Run checks the command's payload against the allowed set,
 * writes a numbered request, reads one line and decodes it under the same number. Any failure
 * after the worker is needed goes through fail(), which kills the process and leaves the runner
 * refusing all later commands. Close ends the input, drains the output and reports what the worker
 * did beyond answering. Context hooks kill the process from outside, which is what unblocks a
 * pending read.
 */
#include "desktop/network/routesync/route_sync_worker_runner.h"

#include <thread>

#include "desktop/foundation/os/system_programs.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

// Longest standard-output line the runner reads: one byte over the frame limit, so an
// over-long frame reaches the decoder and is refused there.
constexpr size_t kMaxOutputLine = kRouteSyncWorkerMaxLine + 1;

const char* const kRetired = "route worker is closed or failed; commands are never retried";

}  // namespace

// The limits fit together: a script of 65536 bytes becomes 87384 base64 characters, which leaves
// room for the id and the JSON around it within the 90000-character line. A throw outside the
// inner try ends the worker, while a throw from the command itself becomes a response with
// ok=false.
std::string routeSyncWorkerScript() {
  // Requests and responses are single lines; the worker stops at the first request that
  // is not the one expected. Every item a command outputs must be text.
  return "Import-Module NetTCPIP -ErrorAction Stop;"
         "$in=[Console]::In;$out=[Console]::Out;"
         "$out.Write('" + std::string(kRouteSyncWorkerReady) + "'+\"`r`n\");$out.Flush();"
         "$expected=1;"
         "while($null -ne ($line=$in.ReadLine())){"
         "if($line.Length -gt 90000 -or $expected -gt 2048){throw 'Invalid route worker request size'};"
         "try{$request=$line|ConvertFrom-Json}catch{throw 'Invalid route worker request identity'};"
         "$names=@($request.PSObject.Properties|ForEach-Object{$_.Name});"
         "if($names.Count -ne 2 -or $names -notcontains 'id' -or $names -notcontains 'script' -or "
         "$request.id -ne $expected -or $request.script -isnot [string]){throw 'Invalid route worker request identity'};"
         "try{$bytes=[Convert]::FromBase64String($request.script)}catch{throw 'Invalid route worker script'};"
         "if($bytes.Length -lt 1 -or $bytes.Length -gt 65536 -or ($bytes.Length % 2) -ne 0){"
         "throw 'Invalid route worker script'};"
         "$response=[ordered]@{id=$expected;ok=$false;output='';error=''};"
         "try{"
         "$items=@(& ([scriptblock]::Create([Text.Encoding]::Unicode.GetString($bytes))));"
         "foreach($item in $items){if($item -isnot [string]){throw 'Unexpected route worker command output type'}};"
         "$text=[string]::Join(\"`r`n\",[string[]]$items);"
         "$utf8=[Text.Encoding]::UTF8.GetBytes($text);"
         "if($utf8.Length -gt 12000000){throw 'Route worker command output is too large'};"
         "$response.ok=$true;$response.output=[Convert]::ToBase64String($utf8)"
         "}catch{"
         "$message=[Text.Encoding]::UTF8.GetBytes([string]$_.Exception.Message);"
         "if($message.Length -gt 65536){"
         "$message=[Text.Encoding]::UTF8.GetBytes('Route worker command failed; diagnostic exceeded limit')};"
         "$response.ok=$false;$response.output='';$response.error=[Convert]::ToBase64String($message)"
         "};"
         "$out.Write(($response|ConvertTo-Json -Compress)+\"`r`n\");$out.Flush();"
         "$expected++"
         "}";
}

std::string routeSyncWindowsApplyRunner::windowsPowerShellProgram() { return windowsPowerShellPath(); }

routeSyncWindowsApplyRunner::routeSyncWindowsApplyRunner(Ctx apply_ctx, const std::vector<gatewayCommand>& allowed,
                                                         Timing timing, std::string powershell_path)
    : ctx_(std::move(apply_ctx)), timing_(std::move(timing)), powershell_(std::move(powershell_path)) {
  // Refused commands are dropped silently here and surface only when Run gets them. Equal scripts
  // collapse into one entry, and an entry may be run more than once.
  for (const gatewayCommand& c : allowed) {
    Result<std::string> payload = routeSyncWorkerEncodedCommand(c, powershell_);
    if (payload.ok()) allowed_.insert(*payload);
  }
  // Keeps what precedes the last "\WindowsPowerShell\":
  // C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe gives C:\Windows\System32. Without
  // that part rfind returns npos and the whole path is kept.
  const std::string system_dir = powershell_.substr(0, powershell_.rfind("\\WindowsPowerShell\\"));
  command = [system_dir] { return gatewayPowerShell(system_dir, routeSyncWorkerScript()); };
}

routeSyncWindowsApplyRunner::~routeSyncWindowsApplyRunner() {
  (void)Close();
}

void routeSyncWindowsApplyRunner::logTiming(const std::string& stage, Clock::time_point start) const {
  if (timing_) timing_(stage, start);
}

// Blocks until a full line, the end of the stream or an error. With "a\r\nb" pending it returns
// "a" and leaves "b" for the next call.
std::optional<std::string> routeSyncWindowsApplyRunner::readLine(Error* err) {
  char buffer[65536];
  for (;;) {
    // Look at pending_ before reading, since one read may bring several lines and another read
    // could then block for output that is already here.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // This bounds only a line that has no line feed yet. It is tested between reads, so pending_
    // can exceed the limit by up to one buffer.
    if (pending_.size() > kMaxOutputLine) {
      *err = Error::New("route worker line is too long");
      return std::nullopt;
    }
    Result<size_t> got = process_->Read(buffer, sizeof(buffer));
    if (!got.ok()) {
      *err = got.error();
      return std::nullopt;
    }
    // End of stream. An unfinished line stays in pending_, where Close looks for it.
    if (*got == 0) return std::nullopt;
    pending_.append(buffer, *got);
  }
}

// Launches the worker and waits for its ready line. On failure it may leave process_ and
// apply_hook_ set; Run then calls fail(), and Close removes the hook.
Error routeSyncWindowsApplyRunner::start(const Ctx& request_ctx) {
  const Clock::time_point began = Clock::now();
  // The destructor reports the stage on every return path, so failed starts are timed too.
  struct Log {
    const routeSyncWindowsApplyRunner* self;
    Clock::time_point began;
    ~Log() { self->logTiming("route_grant_worker_start", began); }
  } log{this, began};
  if (Error err = ctx_->Err()) return err;
  std::optional<gatewayCommand> description = command ? command() : std::nullopt;
  if (!description) return Error::New("route worker process is unavailable");
  // Shared between the stderr callback and stderr_, so the buffer lives as long as either one
  // needs it.
  auto collector = std::make_shared<routeSyncWorkerBoundedError>();
  Result<std::unique_ptr<WorkerProcess>> started =
      WorkerProcess::Start(*description, [collector](std::string_view bytes) { collector->Write(bytes); });
  if (!started.ok()) return started.error();
  process_ = std::move(*started);
  stderr_ = collector;
  WorkerProcess* process = process_.get();
  // The hook holds a raw pointer. That works because process_ is not reset after a failure and
  // Close removes the hook before the runner goes away.
  apply_hook_ = ctx_->OnDone([process] { process->Kill(); });
  ScopedOnDone request_kill(request_ctx, [process] { process->Kill(); });
  Error read_error;
  std::optional<std::string> ready = readLine(&read_error);
  if (!ready) return Error::Join({Error::New("route worker did not become ready"), read_error});
  if (*ready != kRouteSyncWorkerReady) return Error::New("invalid route worker ready frame");
  return {};
}

// Kills before waiting, as Wait alone could block on a worker that is still busy. process_ is kept
// so that Close can still drain it and look at its stderr.
void routeSyncWindowsApplyRunner::fail() {
  failed_ = true;
  if (process_) {
    process_->Kill();
    (void)process_->Wait();
  }
}

CommandOutput routeSyncWindowsApplyRunner::Run(const Ctx& ctx, const gatewayCommand& command_in) {
  std::lock_guard lock(mu_);
  if (closed_ || failed_) return {"", Error::New(kRetired)};
  Result<std::string> payload = routeSyncWorkerEncodedCommand(command_in, powershell_);
  // A refusal here sends nothing and does not retire the runner, so the next authorised command
  // still works. A command of the wrong shape gets both errors joined.
  if (!payload.ok() || !allowed_.count(*payload)) {
    const Error outside = Error::New("command is outside this Apply's route worker capability");
    return {"", payload.ok() ? outside : Error::Join({payload.error(), outside})};
  }
  // The limit starts once the lock is held, so time spent queuing behind another Run is not
  // counted, but the first command's limit also covers starting the worker.
  const Ctx request = Context::WithTimeout(ctx, requestTimeout);
  auto contexts = [&] { return Error::Join({request->Err(), ctx_->Err()}); };
  // Contexts that have already ended are caught before a process is launched, and without calling
  // fail().
  if (request->Done() || ctx_->Done()) return {"", contexts()};
  if (!process_) {
    if (Error err = start(request)) {
      fail();
      return {"", Error::Join({err, request->Err(), ctx_->Err()})};
    }
  }
  WorkerProcess* process = process_.get();
  // The hook registered inside start() ended with that call, so the exchange needs its own.
  ScopedOnDone request_kill(request, [process] { process->Kill(); });
  auto failWith = [&](Error err) -> CommandOutput {
    fail();
    return {"", err};
  };
  // A context may have ended during the start, so look again before sending a command that would
  // change routes.
  if (request->Done() || ctx_->Done()) return failWith(contexts());
  if (requestID_ >= kRouteSyncWorkerMaxRequests) return failWith(Error::New("route worker request limit exceeded"));
  // Counted before sending, so the first request carries id 1, matching the script's $expected=1.
  ++requestID_;
  if (Error err = process_->Write(routeSyncWorkerRequestLine(requestID_, *payload))) {
    return failWith(Error::Join({Error::New("route worker request failed"), err, request->Err(), ctx_->Err()}));
  }
  Error read_error;
  std::optional<std::string> line = readLine(&read_error);
  if (!line) {
    return failWith(Error::Join({Error::New("route worker response is missing"), read_error, request->Err(), ctx_->Err()}));
  }
  // A command that ran and failed also arrives here as an error, so it retires the worker just
  // like a malformed line.
  Result<std::string> output = routeSyncWorkerDecodeFrame(*line, requestID_);
  if (!output.ok()) return failWith(output.error());
  // A reply that came in as a context ended is discarded, because the kill hook may already have
  // hit the worker.
  if (request->Done() || ctx_->Done()) return failWith(contexts());
  return {*output, Error()};
}

Error routeSyncWindowsApplyRunner::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  const Clock::time_point began = Clock::now();
  // Removed first, so that the end of the Apply can no longer reach the process through the raw
  // pointer.
  if (apply_hook_) ctx_->RemoveOnDone(*apply_hook_);
  apply_hook_.reset();
  std::vector<Error> problems;
  if (process_) {
    // With its input closed, the script's ReadLine returns null and its loop ends, which is the
    // normal way out.
    process_->CloseInput();
    WorkerProcess* process = process_.get();
    bool fired = false;
    const Clock::duration grace = exitGrace;
    // The read below blocks until the worker's output ends, so a worker that lingers needs another
    // thread to kill it after the grace period.
    std::thread timer([process, grace, &fired] {
      if (!process->WaitFor(grace)) {
        fired = true;
        process->Kill();
      }
    });
    Error read_error;
    // All replies were consumed by Run, so a further line or leftover bytes are unsolicited. The
    // kill then avoids waiting out the grace period.
    if (readLine(&read_error) || !pending_.empty()) {
      problems.push_back(Error::New("route worker returned an unsolicited response"));
      process_->Kill();
    } else if (read_error) {
      problems.push_back(read_error);
    }
    const Error exit = process_->Wait();
    timer.join();
    // fired is a plain bool; reading it is sound only after the join above.
    if (fired) problems.push_back(Error::New("route worker did not exit after Apply; killed and joined"));
    process_->CloseOutput();
    if (!stderr_->empty()) problems.push_back(Error::New("route worker wrote unexpected stderr"));
    // After fail() the exit status merely reflects the kill, and Run has already returned the
    // cause.
    if (!failed_ && exit) problems.push_back(exit);
  }
  logTiming("route_grant_worker_close", began);
  return Error::Join(problems);
}

}  // namespace velora
