// The route-grant endpoint of the control service, on the HTTPS service double: answers
// POST <base>/api/v1/devices/routes with a grant for the device, after checking what the
// real service checks (Basic credentials, account, device, and the session binding
// against the exporter value of the tunnel's TLS session, which the test supplies).
//
// Test-only; thread-safe. The test changes the granted routes, the validity and the
// failure mode while the client polls.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/https_service_double.h"

namespace velora::testsupport {

struct GrantedRoute {
  std::string id, kind, account_id, cidr;
  int revision = 1;
};

class ControlRouteGrants {
 public:
  enum class Mode { kGrant, kRedirect, kReject };

  struct Device {
    std::string account_id, device_id, username, password, assigned_ip;
  };

  // Registers the endpoint below `base_path` ("" for the root). `binding` returns the
  // exporter value the grant must be bound to (empty: no live tunnel, every request is
  // refused).
  ControlRouteGrants(HttpsServiceDouble& service, Device device, std::function<std::string()> binding,
                     const std::string& base_path = "");

  static std::string Path(const std::string& base_path = "");

  void SetRoutes(std::vector<GrantedRoute> routes, const std::string& config_version);
  void SetValidFor(int seconds);
  void SetMode(Mode mode);
  // Each answer leaves this long after its request came in (0: at once).
  void SetAnswerDelay(std::chrono::milliseconds delay);
  // Requests answered with a grant / refused for a wrong binding.
  size_t granted() const;
  size_t refused_bindings() const;

  // The grant document for the current settings.
  std::string GrantJson() const;

 private:
  HttpsReply Answer(const HttpsRequest& request);

  mutable std::mutex mu_;
  Device device_;
  std::function<std::string()> binding_;
  std::vector<GrantedRoute> routes_;
  std::string version_ = std::string(64, '0');
  int valid_for_ = 15;
  Mode mode_ = Mode::kGrant;
  std::chrono::milliseconds delay_{0};
  size_t granted_ = 0;
  size_t refused_ = 0;
};

}  // namespace velora::testsupport
