// The lab's exit alone in its process, so that what its heap holds is the exit's own:
//   exit_process_test CONTROL_URL CONTROL_ROOTS_FILE RELAY_ROOTS_FILE [production] [tick=MS]
// started inside the lab's exit namespace. It prints "state <state>" for every update of
// its run, answers each "heap <tag>" line on its input with "heap <tag> <bytes in use>",
// and ends its run at the end of its input.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "ternwick/exit/exit_lab_test_util.h"
#include "testsupport/file_text.h"

// Under a sanitizer the allocator is the sanitizer's, which keeps its own count.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELORA_EXIT_PROCESS_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELORA_EXIT_PROCESS_SANITIZER_HEAP 1
#endif
#ifdef VELORA_EXIT_PROCESS_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using namespace velora;
using namespace velora::ternwick::exit;

// Bytes the allocator has handed out and not had back (glibc's count sums every arena).
size_t HeapInUse() {
#ifdef VELORA_EXIT_PROCESS_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

std::mutex out_mu;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::cout << line << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: exit_process_test CONTROL_URL CONTROL_ROOTS_FILE RELAY_ROOTS_FILE [production] [tick=MS]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  LabExitSettings settings;
  settings.control_url = argv[1];
  settings.control_roots = testsupport::ReadFileText(argv[2]);
  settings.relay_roots = testsupport::ReadFileText(argv[3]);
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "production") settings.pace = LabPace::Production;
    if (option.rfind("tick=", 0) == 0) settings.tick = std::chrono::milliseconds(std::atoi(option.c_str() + 5));
  }
  LabExit exit = MakeLabExit(settings, nullptr);
  Ctx ctx = Context::WithCancel(Context::Background());
  Error result;
  std::thread runner([&] {
    result = exit.engine->Run(ctx, exit.env, [](const Update& u) { PrintLine("state " + u.State); });
  });
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("heap ", 0) == 0) PrintLine(line + " " + std::to_string(HeapInUse()));
  }
  ctx->Cancel();
  runner.join();
  if (result) std::cerr << "exit run: " << result.message() << "\n";
  return result ? 1 : 0;
}
