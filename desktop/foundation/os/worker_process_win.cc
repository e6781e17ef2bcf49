#include <windows.h>

#include <vector>

#include "desktop/foundation/os/system_programs.h"
#include "desktop/foundation/os/worker_process.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

void CloseWorkerHandle(HANDLE* h) {
  if (*h != nullptr && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

Error WorkerWinError(const char* what, DWORD code) {
  return Errorf("%s: Windows error %d", what, static_cast<unsigned>(code));
}

class WindowsWorkerProcess : public WorkerProcess {
 public:
  WindowsWorkerProcess(HANDLE process, HANDLE job, HANDLE input, HANDLE output, HANDLE error, StderrSink sink)
      : process_(process), job_(job), input_(input), output_(output), error_(error) {
    Watch(
        [this, sink = std::move(sink)] {
          char buffer[4096];
          DWORD got = 0;
          while (ReadFile(error_, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            if (sink) sink(std::string_view(buffer, got));
          }
        },
        [this] { WaitForSingleObject(process_, INFINITE); },
        [this] {
          DWORD code = 0;
          GetExitCodeProcess(process_, &code);
          // Whatever the child started goes with it, so no one holds its pipes open.
          if (job_ != nullptr) TerminateJobObject(job_, 1);
          if (code == 0) return Error();
          return Error::WithPayload(Sprintf("exit status %d", static_cast<unsigned>(code)),
                                    ProcessExitCode{static_cast<int>(code)});
        });
  }

  ~WindowsWorkerProcess() override {
    Finish();
    CloseWorkerHandle(&input_);
    CloseWorkerHandle(&output_);
    CloseWorkerHandle(&error_);
    CloseWorkerHandle(&job_);
    CloseWorkerHandle(&process_);
  }

  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (input_ == nullptr) return Error::New("write to worker: input closed");
      DWORD chunk = bytes.size() > 65536 ? 65536 : static_cast<DWORD>(bytes.size()), written = 0;
      if (!WriteFile(input_, bytes.data(), chunk, &written, nullptr)) return WorkerWinError("write to worker", GetLastError());
      bytes.remove_prefix(written);
    }
    return {};
  }
  void CloseInput() override { CloseWorkerHandle(&input_); }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (output_ == nullptr) return Error::New("read from worker: output closed");
    DWORD got = 0;
    const DWORD want = size > 65536 ? 65536 : static_cast<DWORD>(size);
    if (!ReadFile(output_, buffer, want, &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return size_t{0};
      return WorkerWinError("read from worker", code);
    }
    return static_cast<size_t>(got);
  }
  void CloseOutput() override { CloseWorkerHandle(&output_); }

 protected:
  void KillRunning() override {
    if (job_ != nullptr) TerminateJobObject(job_, 1);
    TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_, job_, input_, output_, error_;
};

}  // namespace

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::Start(const gatewayCommand& command, StderrSink on_stderr) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr, job = nullptr;
  auto close_all = [&] {
    for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write, &job}) CloseWorkerHandle(h);
  };
  if (!CreatePipe(&in_read, &in_write, &inheritable, 0) || !CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    Error err = WorkerWinError("create pipe", GetLastError());
    close_all();
    return err;
  }
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  // Only the three child ends are inherited, even while other threads start processes.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buffer(attr_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  HANDLE inherited[3] = {in_read, out_write, err_write};
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                 nullptr, nullptr)) {
    Error err = WorkerWinError("prepare process attributes", GetLastError());
    close_all();
    return err;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = in_read;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = err_write;
  startup.lpAttributeList = attributes;

  job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  std::wstring program = Utf8ToWide(command.Program);
  std::wstring line = Utf8ToWide(windowsCommandLine(command.Program, command.Args));
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                          EXTENDED_STARTUPINFO_PRESENT,
                                      nullptr, nullptr, &startup.StartupInfo, &info);
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    close_all();
    return Errorf("start %s: Windows error %d", command.Program, static_cast<unsigned>(start_error));
  }
  if (job != nullptr) AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  CloseWorkerHandle(&in_read);
  CloseWorkerHandle(&out_write);
  CloseWorkerHandle(&err_write);
  return std::unique_ptr<WorkerProcess>(
      new WindowsWorkerProcess(info.hProcess, job, in_write, out_read, err_read, std::move(on_stderr)));
}

}  // namespace velora
