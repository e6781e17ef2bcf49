// packet_gateway_throughput: bulk TCP through the packet gateway, beside kernel to kernel.
//
//   packet_gateway_throughput gateway <MiB> [flows]   iperf3 client in the client namespace
//                                             -> TUN -> gateway (this process) -> exit -> target
//   packet_gateway_throughput veth <MiB> [flows]      iperf3 client in the exit namespace -> target
//
// `flows` parallel connections (default 1) share the transfer.
// The iperf3 server runs in the target namespace. Prints one line:
// "<mode> bytes=<received> seconds=<s> MBps=<rate> cpu_s_per_GB=<c>", where CPU is this
// process's (the gateway's) user plus system time; exits 1 when the transfer is
// incomplete (iperf3 failed or did not send every byte). Needs root (network namespaces).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/jsontext/json_text.h"
#include "ternwick/packetgateway/gateway_rig_test_util.h"
#include "testsupport/process_cpu.h"

using namespace velora;
using namespace velora::packetgateway;

namespace {

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  return err == 0 ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s gateway|veth <MiB> [flows]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const uint64_t bytes = std::stoull(argv[2]) << 20;
  const std::string flows = argc == 4 ? argv[3] : "1";
  auto rig = testing::GatewayRig::Create();
  if (!rig.ok()) {
    std::fprintf(stderr, "set-up: %s\n", rig.error().message().c_str());
    return 1;
  }
  const bool viaGateway = mode == "gateway";
  if (viaGateway) {
    if (Error e = (*rig)->Start()) {
      std::fprintf(stderr, "gateway: %s\n", e.message().c_str());
      return 1;
    }
  }
  pid_t server = spawn({"ip", "netns", "exec", (*rig)->target().name(), "iperf3", "-s", "-1", "-B",
                        testing::kRigTargetIP});
  const testsupport::NetNs& from = viaGateway ? (*rig)->client() : (*rig)->exit();
  std::string out;
  double cpu0 = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out.clear();
    cpu0 = testsupport::ProcessCpuSeconds();
    // Tried again until the server listens. Through the gateway a client is connected
    // before the target is dialled, so a server not listening yet shows as a reset after
    // the connect, which iperf3 may report with an error in its result yet a zero exit
    // status. The server serves one test only: once it has served one, a retry fails.
    if (!from.Exec({"iperf3", "-J", "-c", testing::kRigTargetIP, "-n", std::to_string(bytes), "-P", flows}, &out) &&
        out.find("\"error\"") == std::string::npos) {
      break;
    }
  }
  const double cpu = testsupport::ProcessCpuSeconds() - cpu0;
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  (*rig)->Stop();
  auto start = out.find('{');
  nlohmann::json j = jsontext::Parse(start == std::string::npos ? "{}" : out.substr(start), nullptr, false);
  if (j.is_discarded() || j.contains("error") || !j.contains("end") || !j["end"].contains("sum_sent")) {
    std::fprintf(stderr, "iperf3 gave no result:\n%s\n", out.c_str());
    return 1;
  }
  // Complete when every byte was sent without error. The server stops counting when the
  // test's end arrives on its control connection, so its count may miss the last bytes in
  // flight; the rate uses its view all the same.
  const double sent = j["end"]["sum_sent"].value("bytes", 0.0);
  const auto& received = j["end"]["sum_received"];
  const double got = received.value("bytes", 0.0), seconds = received.value("seconds", 0.0);
  std::printf("%s bytes=%.0f seconds=%.3f MBps=%.1f cpu_s_per_GB=%.3f\n", mode.c_str(), got, seconds,
              seconds > 0 ? got / seconds / 1e6 : 0.0, got > 0 ? cpu / (got / 1e9) : 0.0);
  return sent >= double(bytes) && got > 0 ? 0 : 1;
}
