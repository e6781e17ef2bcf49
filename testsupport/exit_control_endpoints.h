// The exit control service's endpoints on an HttpsServiceDouble: capability check,
// registration, account sync, heartbeat, the long poll for session commands, session
// reports and the offline notice, as a scripted stand-in. It checks what the real
// service relies on (the bearer token, the runtime header on runtime requests, bodies
// whose keys are in alphabetical order) and notes each breach in violations().
//
// Test-only; thread-safe. Replies are JSON texts built here; the scripts set accounts,
// queue commands and make one endpoint fail for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/https_service_double.h"

namespace velora::testsupport {

struct ExitControlSettings {
  std::string token = "device-token";
  std::string device_id = "device-1";
  std::string gateway_id = "gateway-1";
  bool runtime_fencing = true;
  // How long a poll waits for a command before it answers 204.
  std::chrono::milliseconds poll_hold{200};
  // Every reply asks the exit to close its connection, so it keeps none idle.
  bool close_connections = false;
};

class ExitControlEndpoints {
 public:
  ExitControlEndpoints(HttpsServiceDouble& service, ExitControlSettings settings = {});
  ~ExitControlEndpoints();

  // The "accounts" array of the sync reply (JSON text).
  void SetAccounts(std::string accounts_json);
  // A session command (JSON object text) for the next poll.
  void QueueCommand(std::string command_json);
  // The next `times` requests to an endpoint ("capabilities", "register", "sync",
  // "heartbeat", "next", "offline", "report") get `reply`.
  void Fail(const std::string& endpoint, HttpsReply reply, int times = 1);

  std::vector<std::string> reports() const;   // report bodies, in order
  std::vector<std::string> report_paths() const;
  int offline_count() const;
  int count(const std::string& endpoint) const;
  std::string runtime_id() const;             // of the last registration
  std::vector<std::string> violations() const;
  std::string path(const std::string& endpoint) const;
  // Waits until a poll is being held for want of a command (the exit idles); false after
  // `timeout`.
  bool WaitHeldPoll(std::chrono::milliseconds timeout);

 private:
  HttpsReply Answer(const std::string& endpoint, const HttpsRequest& request);
  HttpsReply Reply(const std::string& endpoint, const HttpsRequest& request);
  bool Check(const std::string& endpoint, const HttpsRequest& request, bool runtime);
  std::string RegistrationJSON() const;

  HttpsServiceDouble& service_;
  const ExitControlSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string accounts_ = "[]";
  std::deque<std::string> commands_;
  std::map<std::string, std::deque<HttpsReply>> failures_;
  std::map<std::string, int> counts_;
  std::vector<std::string> reports_, reportPaths_, violations_;
  std::string runtimeID_;
  int heldPolls_ = 0;
};

}  // namespace velora::testsupport
