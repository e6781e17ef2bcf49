#include <unistd.h>

#include <chrono>

#include "desktop/foundation/os/process.h"
#include "desktop/tunnel/session/latency_ping.h"

namespace velora {
namespace {

// ping waits 3 s for its reply; the process gets a little more before it is killed.
constexpr auto kPingLimit = std::chrono::seconds(5);

}  // namespace

Error PingOnce(const Ctx& ctx, const std::string& host) {
  std::string program;
  for (const char* path : {"/usr/bin/ping", "/bin/ping", "/usr/sbin/ping", "/sbin/ping"}) {
    if (::access(path, X_OK) == 0) {
      program = path;
      break;
    }
  }
  if (program.empty()) return Error::New("ping is not installed");
  return runProcess(Context::WithTimeout(ctx, kPingLimit), {program, {"-c", "1", "-W", "3", "--", host}, ""}).error;
}

}  // namespace velora
