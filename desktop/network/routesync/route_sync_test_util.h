// A stand-in for the Linux `ip` tool as RouteSyncManager runs it: an in-memory table of
// routes on one adapter, answering the manager's listing, rule and mutation commands,
// with failures that a test can inject. Test-only; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/foundation/os/gateway_runner.h"

namespace velora::routesynctest {

class FakeIpRunner : public gatewayRunner {
 public:
  explicit FakeIpRunner(std::string device) : device_(std::move(device)) {}

  CommandOutput Run(const Ctx&, const gatewayCommand& c) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& a = c.Args;
    log_.push_back(a.size() > 3 ? a[2] + " " + a[3] : "");
    if (a.size() >= 5 && a[3] == "rule") {
      return {R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"},)"
              R"({"priority":32767,"src":"all","table":"default"}])",
              {}};
    }
    if (a.size() >= 10 && a[1] == "route" && (a[2] == "add" || a[2] == "delete")) {
      if (fail_.count(a[2] + " " + a[3])) return {"RTNETLINK answers: File exists", Error::New("exit status 2")};
      if (a[2] == "add") routes_[a[3]] = a[9];
      else routes_.erase(a[3]);
      return {"", {}};
    }
    std::string out = "[";
    const bool exact = a.size() == 9 && a[7] == "exact";
    for (const auto& [prefix, metric] : routes_) {
      if (exact && prefix != a[8]) continue;
      out += std::string(out.size() > 1 ? "," : "") + R"({"dst":")" + prefix + R"(","dev":")" + device_ +
             R"(","protocol":242,"scope":"link","metric":)" + metric + R"(,"flags":[]})";
    }
    return {out + "]", {}};
  }

  std::set<std::string> routes() {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> out;
    for (const auto& [prefix, metric] : routes_) out.insert(prefix);
    return out;
  }
  // Makes "add <prefix>" or "delete <prefix>" fail.
  void Fail(const std::string& action_prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_.insert(action_prefix);
  }
  // Changes the metric of a route as somebody else would.
  void Touch(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[prefix] = "7";
  }
  // "add 10.9.0.0/24", "delete ...", "show table" and so on, in order.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::string device_;
  std::map<std::string, std::string> routes_;
  std::set<std::string> fail_;
  std::vector<std::string> log_;
};

}  // namespace velora::routesynctest
