#include <chrono>

#include "desktop/foundation/os/process.h"
#include "desktop/foundation/os/system_programs.h"
#include "desktop/tunnel/session/latency_ping.h"

namespace velora {
namespace {

constexpr auto kPingLimit = std::chrono::seconds(5);

}  // namespace

Error PingOnce(const Ctx& ctx, const std::string& host) {
  // PING.EXE has no end-of-options marker: a host that looks like an option is refused.
  if (host.empty() || host[0] == '-' || host[0] == '/') return Error::New("host is not a ping target");
  const std::string program = windowsSystemProgram(windowsSystemDirectory(), "PING.EXE");
  return runProcess(Context::WithTimeout(ctx, kPingLimit), {program, {"-n", "1", "-w", "3000", host}, ""}).error;
}

}  // namespace velora
