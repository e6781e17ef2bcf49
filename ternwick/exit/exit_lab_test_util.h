// A network exit lab in four network namespaces: a remote client, a relay, the exit and
// a target server. The relay double joins each client to the exit; the control service
// double (inside the exit's namespace) hands the exit a session command whenever a
// client reaches the relay; the exit runs in this process with its physical path in the
// exit's namespace, or alone in a child process inside that namespace (so what its heap
// holds is the exit's own). Used by the end-to-end tests and the exit benchmark.
//
// Test infrastructure; needs root and iproute2.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/program_runner.h"
#include "ternwick/exit/control_engine.h"
#include "ternwick/exit/session_handler.h"
#include "testpeer/relay_double.h"
#include "testsupport/exit_control_endpoints.h"
#include "testsupport/netns.h"

namespace velora::ternwick::exit {

inline constexpr char kLabPassword[] = "exit-pass-1";
inline constexpr char kLabRelayClientSide[] = "10.81.0.1";
inline constexpr char kLabTarget[] = "10.83.0.2";
inline constexpr char kLabTargetIPv6[] = "fd83::2";

// The control loop's pace. `Fast` ticks fast and has the control double answer an idle
// poll after 200 ms; `Production` keeps the engine's own timings and holds an idle poll
// as a real service does (a queued command still answers it at once), so a benchmark
// counts what a session costs, not lab polling.
enum class LabPace { Fast, Production };

// What the lab's exit is given, in whichever process it runs.
struct LabExitSettings {
  std::string control_url;    // the control double's base URL
  std::string control_roots;  // PEM of the control double's CA
  std::string relay_roots;    // PEM of the relay's certificate for the exit
  std::string netns;          // the namespace its path dials from; empty: the process's own
  LabPace pace = LabPace::Fast;
  // The owner loop's tick; zero: the pace's own (50 ms at Fast, the engine's at Production).
  std::chrono::milliseconds tick{0};
};

struct LabExit {
  std::shared_ptr<Engine> engine;
  RunEnvironment env;
};

// The exit's engine and run environment as the lab runs them; `adjust` (may be empty)
// changes the session handler's options.
LabExit MakeLabExit(const LabExitSettings& settings, const std::function<void(SessionOptions&)>& adjust);

// The program that runs the lab's exit alone (exit_process_test_main.cc). Arguments:
// control URL, control roots file, relay roots file, then optionally "production" and
// "tick=<ms>". It prints "state <state>" for every update of the run, answers each
// "heap <tag>" line on its input with "heap <tag> <bytes of heap in use>", and ends its
// run at the end of its input.
std::string ExitProcessPath();

class ExitLab {
 public:
  // Builds the namespaces, the doubles and starts the exit's run; an error when any
  // piece cannot be made.
  Error Start();
  ~ExitLab();

  testsupport::NetNs& client() { return *client_; }
  testsupport::NetNs& relayNs() { return *relay_; }
  testsupport::NetNs& exitNs() { return *exit_; }
  testsupport::NetNs& target() { return *target_; }
  testpeer::RelayDouble& relay() { return *relayDouble_; }
  testsupport::ExitControlEndpoints& control() { return *control_; }
  const cli::testing::TempDir& dir() const { return dir_; }

  // Waits for an update from the `from`-th on (0: all so far) that satisfies `pred`.
  bool WaitUpdate(const std::function<bool(const Update&)>& pred, std::chrono::milliseconds timeout, size_t from = 0);
  size_t UpdateCount();
  bool WaitReports(size_t n, std::chrono::milliseconds timeout);
  // Waits until the exit has sent the report of the `n`-th session (counted from 1).
  bool WaitSessionReport(int n, std::chrono::milliseconds timeout);
  // Hands the exit the command of session "sess-<tag>" (one-time token "ott-<tag>"); the
  // lab hands one out for each client that reaches the relay, tagged 1, 2, ...
  void QueueSessionCommand(const std::string& tag);
  // Waits until the exit has registered `n` times (once per control generation).
  bool WaitRegistrations(int n, std::chrono::milliseconds timeout);
  // The process options of `corvel connect` in the client namespace against the relay;
  // with `ipv6` the client asks for IPv6 as well.
  cli::testing::ProcessOptions CorvelConnect(const std::string& state_dir, bool ipv6 = false);
  // Waits until the client namespace's "cvtun0" holds the session's address.
  bool WaitClientAdapter(std::chrono::milliseconds timeout);
  void StopExit();
  // Changes the session handler's options (in-process exit only); set before Start.
  std::function<void(SessionOptions&)> sessionOptions;
  // The control loop's pace; set before Start.
  using Pace = LabPace;
  Pace pace = Pace::Fast;
  std::chrono::milliseconds tick{0};  // the owner loop's tick; zero: the pace's own
  // The control double asks the exit to close each connection after its reply (so the
  // exit keeps no idle ones); set before Start.
  bool closeControlConnections = false;
  // Runs the exit alone in a child process in the exit's namespace; set before Start.
  bool exitInChildProcess = false;
  // The heap the child process's exit holds in use, in bytes (exitInChildProcess only).
  Result<size_t> ExitHeapInUse();
  // After StopExit: empty when the child process ended cleanly, else how it ended (with
  // its error output, where a sanitizer's report goes).
  const std::string& ExitProcessEnd() const { return childEnd_; }

 private:
  void StartExit();
  // Records the updates the child process has printed so far.
  void CollectChildUpdates();

  cli::testing::TempDir dir_;
  tunneltest::TestPki pki_;
  std::unique_ptr<testsupport::NetNs> client_, relay_, exit_, target_;
  std::unique_ptr<testpeer::RelayDouble> relayDouble_;
  std::unique_ptr<testsupport::HttpsServiceDouble> service_;
  std::unique_ptr<testsupport::ExitControlEndpoints> control_;
  std::atomic<int> sessions_{0};
  std::shared_ptr<Engine> engine_;
  RunEnvironment env_;
  Ctx ctx_;
  Error result_;
  std::thread runner_;
  std::unique_ptr<cli::testing::Process> child_;
  size_t childOutputSeen_ = 0;
  int heapQueries_ = 0;
  std::string childEnd_;
  std::mutex mu_;
  std::vector<Update> updates_;
};

}  // namespace velora::ternwick::exit
