// The exit account service's endpoints on an HttpsServiceDouble: sign-in, device
// registration and grant refresh, as a scripted stand-in. Each registration or refresh
// hands out a fresh pair of device tokens ("sstp-<n>", "tunnel-<n>"); a refresh is
// answered only for the current tunnel token, as the real service does. Account names
// are compared without surrounding blanks.
//
// Test-only; thread-safe. A sign-in may be held (to test commands that interrupt it)
// until Release or the end of the double.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "testsupport/https_service_double.h"

namespace velora::testsupport {

struct ExitAccountSettings {
  std::string username = "alice";
  std::string password = "secret";
  std::string owner = "owner-1";
  std::string device_id = "device-1";
  std::string middle_host = "control.example";
  int middle_port = 443;
  std::string expires_at = "2099-01-01T00:00:00Z";
  // The device token every registration and refresh hands out; "" for a fresh
  // "sstp-<n>" each time.
  std::string sstp_token;
};

class ExitAccountEndpoints {
 public:
  ExitAccountEndpoints(HttpsServiceDouble& service, ExitAccountSettings settings = {});
  ~ExitAccountEndpoints();

  // Changes what later answers carry.
  void SetDevice(std::string device_id);
  void SetExpiry(std::string expires_at);
  void SetMiddle(std::string host, int port);
  // Holds every sign-in until Release.
  void HoldLogin();
  void Release();

  // Requests per endpoint: "login", "register", "refresh".
  int count(const std::string& endpoint) const;
  // The device tokens of the last registration or refresh.
  std::string sstp_token() const;
  std::string tunnel_token() const;
  // Hardware identity and device name of the last registration.
  std::string hardware_id() const;
  std::string device_name() const;

 private:
  HttpsReply Login(const HttpsRequest& request);
  HttpsReply Register(const HttpsRequest& request);
  HttpsReply Refresh(const HttpsRequest& request);
  HttpsReply Config();  // under mu_

  HttpsServiceDouble& service_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  ExitAccountSettings settings_;
  bool hold_ = false, stopping_ = false;
  int issued_ = 0;
  std::map<std::string, int> counts_;
  std::string sstp_, tunnel_, hardware_, deviceName_;
};

}  // namespace velora::testsupport
