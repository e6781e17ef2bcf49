// exit_sessions: the network exit's session figures in the exit lab (four namespaces:
// client, relay, exit, target; the exit, the relay double and the control double run in
// this process). N remote sessions of the corvel client, one after the other, through
// the relay double and one exit: the set-up rate (client start to the exit's "in_use"),
// the exit's CPU time per set-up (this process's, less what the relay and control
// doubles' threads, the target's HTTP server and the bench's own thread spent: they run here too; the whole
// process's figure is printed beside it), the growth of this process's resident memory while one
// session idles, and one session's bulk download against a plain TLS stream over the
// client's link to the relay (bench/tls_stream).
//
//   exit_sessions SESSIONS TLS_STREAM_BINARY [TCP_SEND_PROFILE]
//
// With EXIT_SESSIONS_SETUP_ONLY set it skips the idle memory and bulk download (for
// profiling the set-ups alone). The exit runs at its own control pace (not the tests'
// fast one), and corvel starts with posix_spawn: a fork of this process would charge
// the exit's threads copy-on-write faults that a real exit never takes.
//
// TCP_SEND_PROFILE (0 to 4, default 0) is the exit's session option of that name: with
// 0 the stack's send buffer is 128 KiB, so one flow carries at most that much per round
// trip through the relay; profile 4 gives it 1 MiB.
// A benchmark, not a test: it prints figures and judges nothing. Needs root.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/runtime/format.h"
#include "ternwick/exit/exit_lab_test_util.h"
#include "testsupport/process_cpu.h"
#include "testsupport/test_servers.h"
#include "testsupport/thread_cpu_account.h"

namespace {

using namespace std::chrono_literals;
using velora::Sprintf;
using velora::ternwick::exit::ExitLab;
using velora::ternwick::exit::Update;

// This thread's CPU: it starts the clients and polls the namespaces (forks included).
double BenchThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The thread of the target's HTTP server (it lives as long as the process).
velora::testsupport::ThreadCpuAccount& TargetServerCpu() {
  static auto* account = new velora::testsupport::ThreadCpuAccount;
  return *account;
}

// What the exit spent so far: the process less the doubles, the target's server and this
// thread.
double ExitCpuSeconds() {
  return velora::testsupport::ProcessCpuSeconds() - velora::testsupport::DoublesCpu().Seconds() -
         TargetServerCpu().Seconds() - BenchThreadCpuSeconds();
}

// One download of the blob through the session: the transfer's rate (first byte to last),
// the whole call's rate, and the CPU seconds the exit, the doubles and the target's server
// spent during the call; zero rates when it failed.
struct Download {
  double mbit = 0, callMbit = 0, exitCpu = 0, doublesCpu = 0, serverCpu = 0;
};

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

constexpr int kDownloads = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: exit_sessions SESSIONS TLS_STREAM_BINARY [TCP_SEND_PROFILE]\n");
    return 2;
  }
  const int sessions = std::max(1, std::atoi(argv[1]));
  const std::string tlsStream = argv[2];
  const int sendProfile = argc == 4 ? std::atoi(argv[3]) : 0;
  if (sendProfile < 0 || sendProfile > 4) {
    std::fprintf(stderr, "TCP_SEND_PROFILE is 0 to 4\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ExitLab lab;
  lab.pace = ExitLab::Pace::Production;
  lab.sessionOptions = [sendProfile](velora::ternwick::exit::SessionOptions& o) {
    o.TCPSendProfile = static_cast<uint8_t>(sendProfile);
  };
  if (velora::Error err = lab.Start()) {
    std::fprintf(stderr, "lab: %s\n", err.message().c_str());
    return 1;
  }
  if (!lab.WaitUpdate([](const Update& u) { return u.State == "ready"; }, 30s)) {
    std::fprintf(stderr, "the exit never became ready\n");
    return 1;
  }
  const std::string blob(64 << 20, 'x');
  // The target's server builds each 64 MiB reply before its first byte and then writes it:
  // its thread is counted apart, not as the exit's.
  auto http = velora::testsupport::TestHttpServer::Start(lab.target(), velora::ternwick::exit::kLabTarget,
                                                         [&](const std::string&, int) {
                                                           static thread_local velora::testsupport::ThreadCpuAccount::Member
                                                               counted(TargetServerCpu());
                                                           return velora::testsupport::TestHttpServer::Response(
                                                               "200 OK", blob);
                                                         });
  if (!http.ok()) return 1;

  double setupSeconds = 0, setupCpu = 0, processCpu = 0, minMbit = 0, maxMbit = 0;
  Download download;
  long rssGrowth = 0;
  for (int i = 1; i <= sessions; ++i) {
    velora::cli::testing::TempDir state;
    const long rssBefore = RssKiB();
    const double cpuBefore = ExitCpuSeconds(), processBefore = velora::testsupport::ProcessCpuSeconds();
    const size_t mark = lab.UpdateCount();
    const auto start = std::chrono::steady_clock::now();
    velora::cli::testing::ProcessOptions client = lab.CorvelConnect(state.path());
    client.spawn = true;  // a fork would charge the exit's threads copy-on-write faults
    velora::cli::testing::Process corvel(client);
    const bool up = lab.WaitClientAdapter(60s) &&
                    lab.WaitUpdate([](const Update& u) { return u.State == "in_use"; }, 30s, mark);
    if (!up) {
      std::fprintf(stderr, "session %d never came up:\n%s\n%s\n", i, corvel.Out().c_str(), corvel.Err().c_str());
      for (const std::string& r : lab.control().reports()) std::fprintf(stderr, "exit report: %s\n", r.c_str());
      return 1;
    }
    setupSeconds += Seconds(std::chrono::steady_clock::now() - start);
    setupCpu += ExitCpuSeconds() - cpuBefore;
    processCpu += velora::testsupport::ProcessCpuSeconds() - processBefore;
    if (i == 1 && !std::getenv("EXIT_SESSIONS_SETUP_ONLY")) {
      std::this_thread::sleep_for(2s);  // idle
      rssGrowth = RssKiB() - rssBefore;
      (void)lab.client().Exec({"ip", "route", "add", "10.83.0.0/24", "dev", "cvtun0"});
      // The transfer's own time (first byte to last, by curl's clock), as the plain
      // stream's figure is timed: neither the launch of curl nor the server's answer
      // (it builds a 64 MiB reply first) counts; the whole call is printed beside it.
      // Three downloads, the median reported: one flow's rate swings widely on a busy
      // machine.
      std::vector<Download> runs;
      for (int d = 0; d < kDownloads; ++d) {
        std::string timing;
        Download run;
        const double exitBefore = ExitCpuSeconds(), doublesBefore = velora::testsupport::DoublesCpu().Seconds(),
                     serverBefore = TargetServerCpu().Seconds();
        const auto t0 = std::chrono::steady_clock::now();
        velora::Error got = lab.client().Exec(
            {"curl", "-s", "--max-time", "120", "-o", "/dev/null", "-w",
             "%{time_starttransfer} %{time_total} %{size_download}",
             Sprintf("http://%s:%d/blob", velora::ternwick::exit::kLabTarget, (*http)->port())},
            &timing);
        const double callSecs = Seconds(std::chrono::steady_clock::now() - t0);
        run.exitCpu = ExitCpuSeconds() - exitBefore;
        run.doublesCpu = velora::testsupport::DoublesCpu().Seconds() - doublesBefore;
        run.serverCpu = TargetServerCpu().Seconds() - serverBefore;
        double firstByte = 0, total = 0, size = 0;
        std::istringstream(timing) >> firstByte >> total >> size;
        if (!got && size == static_cast<double>(blob.size()) && total > firstByte) {
          run.mbit = size * 8 / (total - firstByte) / 1e6;
          run.callMbit = size * 8 / callSecs / 1e6;
        }
        std::printf("download %d: %.1f Mbit/s\n", d + 1, run.mbit);
        runs.push_back(run);
      }
      std::sort(runs.begin(), runs.end(), [](const Download& a, const Download& b) { return a.mbit < b.mbit; });
      download = runs[runs.size() / 2];
      minMbit = runs.front().mbit;
      maxMbit = runs.back().mbit;
    }
    corvel.Signal(SIGINT);
    (void)corvel.Wait(30s);
    lab.WaitReports(static_cast<size_t>(i), 10s);
  }

  // The plain TLS stream over the client's link to the relay.
  double tlsMbit = 0;
  {
    std::string out;
    velora::ternwick::exit::ExitLab* l = &lab;
    std::thread server([&] {
      (void)l->relayNs().Exec({tlsStream, "server", velora::ternwick::exit::kLabRelayClientSide, "4996",
                               lab.dir() / "client-side.pem", lab.dir() / "client-side.key"});
    });
    std::this_thread::sleep_for(500ms);
    (void)lab.client().Exec({tlsStream, "client", velora::ternwick::exit::kLabRelayClientSide, "4996",
                             lab.dir() / "client-side.pem", "5"},
                            &out);
    server.join();
    double bytes = 0, secs = 0;
    std::istringstream(out) >> bytes >> secs;
    if (secs > 0) tlsMbit = bytes * 8 / secs / 1e6;
  }
  lab.StopExit();

  const double setupPerSecond = setupSeconds > 0 ? sessions / setupSeconds : 0;
  std::printf("sessions %d, set-up %.3f s each (corvel start to the exit's in_use), %.1f ms of CPU each in the "
              "whole process (doubles and bench included)\n",
              sessions, setupSeconds / sessions, processCpu * 1000 / sessions);
  std::printf("TCP send profile %d: bulk download through one session %.1f Mbit/s (median of %d: %.1f to %.1f; "
              "%.1f Mbit/s over the whole curl call), plain TLS over the client's link %.1f Mbit/s\n",
              sendProfile, download.mbit, kDownloads, minMbit, maxMbit, download.callMbit, tlsMbit);
  // CPU per GiB of the median download (the whole curl call): steadier than the rates on
  // a busy machine. The doubles are mostly the relay, which decrypts and encrypts every
  // byte again; the target's HTTP server (counted apart) builds each reply first.
  const double gib = static_cast<double>(blob.size()) / (1 << 30);
  std::printf("download CPU: the exit %.2f s/GiB, the relay and control doubles %.2f s/GiB, the target's HTTP "
              "server %.2f s/GiB\n",
              download.exitCpu / gib, download.doublesCpu / gib, download.serverCpu / gib);
  std::printf("setup_per_s=%.2f setup_cpu_ms=%.1f rss_per_session_KiB=%ld ratio=%.2f\n", setupPerSecond,
              setupCpu * 1000 / sessions, rssGrowth, tlsMbit > 0 ? download.mbit / tlsMbit : 0.0);
  return 0;
}
