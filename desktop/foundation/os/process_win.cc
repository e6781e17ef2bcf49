/*
 * Runs one program to its end, feeding it the command's input and collecting standard output and
 * standard error in one string. The program starts suspended, enters a job object and only then
 * runs. One thread drains its output and another writes its input, while the calling thread waits
 * for the process to exit or the context to end. Either way the job is terminated before the
 * threads are joined, because a descendant holding a pipe end would keep them waiting.
 */
#include <windows.h>

#include <thread>

#include "desktop/foundation/os/process.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"
#include "desktop/foundation/os/system_programs.h"

namespace velora {
namespace {

Error WinError(const char* what, DWORD code) {
  return Errorf("%s: Windows error %d", what, static_cast<unsigned>(code));
}

// Owns one Windows handle and closes it at most once. Close leaves it null, so an early Close
// followed by the destructor is harmless.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  // For calls that store a new handle here. The old value is overwritten without being closed, so
  // use it only on an empty Handle.
  HANDLE* out() { return &h_; }
  void Close() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace

CommandOutput runProcess(const Ctx& ctx, const gatewayCommand& command) {
  CommandOutput result;
  if (Error err = ctx->Err()) {
    result.error = err;
    return result;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle in_read, in_write, out_read, out_write;
  if (!CreatePipe(in_read.out(), in_write.out(), &inheritable, 0) ||
      !CreatePipe(out_read.out(), out_write.out(), &inheritable, 0)) {
    result.error = WinError("create pipe", GetLastError());
    return result;
  }
  // The ends this process keeps must not be inherited: a copy of in_write in another process would
  // keep the program's input from ending.
  SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);

  // Only the two pipe ends are inherited, even while other threads start processes.
  SIZE_T attr_size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buffer(attr_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  // The list refers to this array rather than copying it, so the array must live until the process
  // has been created.
  HANDLE inherited[2] = {in_read.get(), out_write.get()};
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                 nullptr, nullptr)) {
    result.error = WinError("prepare process attributes", GetLastError());
    return result;
  }
  STARTUPINFOEXW startup{};
  // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = in_read.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = out_write.get();
  startup.lpAttributeList = attributes;

  // The job takes the whole process tree down when the context ends.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last job handle also kills what is still in the job, so the tree does not outlive
  // this process either.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job.get() != nullptr) SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  std::wstring program = Utf8ToWide(command.Program);
  // CreateProcessW may write into the command line, so it needs a buffer of its own.
  std::wstring line = Utf8ToWide(windowsCommandLine(command.Program, command.Args));
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                    EXTENDED_STARTUPINFO_PRESENT,
                                nullptr, nullptr, &startup.StartupInfo, &info);
  // Saved before the attribute list is deleted, since a later call may change the last error.
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    result.error = Errorf("start %s: Windows error %d", command.Program, static_cast<unsigned>(start_error));
    return result;
  }
  Handle process(info.hProcess), thread(info.hThread);
  // Assigned while still suspended: a child started before this would be outside the job and
  // survive its termination.
  if (job.get() != nullptr) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  // With these copies open, the reader would never see the end of the output, and the writer would
  // not fail once the program is gone.
  in_read.Close();
  out_write.Close();

  std::thread reader([&] {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(out_read.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      result.output.append(buffer, got);
    }
  });
  std::thread writer([&] {
    const char* p = command.Input.data();
    size_t left = command.Input.size();
    while (left > 0) {
      // 150000 bytes go out as 65536, 65536 and 18928. A program that exits without reading its
      // input makes WriteFile fail, which ends the loop without an error in the result.
      DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left), written = 0;
      if (!WriteFile(in_write.get(), p, chunk, &written, nullptr)) break;
      p += written;
      left -= written;
    }
    // Closing the write end is what tells the program that its input has ended.
    in_write.Close();
  });

  Handle cancel_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE event = cancel_event.get();
  bool cancelled = false;
  {
    ScopedOnDone on_done(ctx, [event] { SetEvent(event); });
    HANDLE waits[2] = {process.get(), event};
    DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // If both are signalled, the lower index is reported, so a program that has already exited
    // counts as finished rather than cancelled.
    cancelled = which != WAIT_OBJECT_0;
  }
  if (cancelled) {
    if (job.get() != nullptr) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
    // With the whole tree gone, every pipe end closes and both threads finish.
    WaitForSingleObject(process.get(), INFINITE);
  } else if (job.get() != nullptr) {
    // Children left running by the program would hold the output open.
    TerminateJobObject(job.get(), 0);
  }
  // result.output belongs to the reader until it is joined.
  writer.join();
  reader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (cancelled) {
    // The context's error replaces the exit code 1 set by the termination; output read so far is
    // still returned.
    result.error = ctx->Err();
  } else if (code != 0) {
    result.error = Error::WithPayload(Sprintf("exit status %d", static_cast<unsigned>(code)),
                                      ProcessExitCode{static_cast<int>(code)});
  }
  return result;
}

}  // namespace velora
