// The control service double's enrollment endpoint: POST /api/v1/devices/enroll answers
// a device made from the request (its account, name and client version), with knobs
// for the answers a real service may give instead (another status, another role or
// address, a body of its own, a dropped connection). Test-only; thread-safe through
// the double.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "testsupport/https_service_double.h"

namespace velora::testsupport {

inline constexpr const char* kEnrollmentPath = "/api/v1/devices/enroll";

struct EnrollmentAnswer {
  int status = 201;
  std::string deviceID = "0123456789abcdef0123456789abcdef";
  std::string role = "client";
  std::string fixedIP = "10.0.0.5";
  std::string password = "device-password";
  // Replaces the whole body when set.
  std::string body;
  bool drop = false;
  // Answers with a redirect to this address instead.
  std::string redirectTo;
};

class ControlEnrollmentEndpoint {
 public:
  // Registers the endpoint on `service` (at `path`, normally kEnrollmentPath).
  explicit ControlEnrollmentEndpoint(HttpsServiceDouble& service, const std::string& path = kEnrollmentPath);

  void Answer(EnrollmentAnswer answer);
  // The JSON body the endpoint answers for the request body `requestBody`.
  static std::string DeviceBody(const EnrollmentAnswer& answer, const std::string& requestBody);

 private:
  HttpsReply Reply(const HttpsRequest& request);

  std::mutex mu_;
  EnrollmentAnswer answer_;
};

}  // namespace velora::testsupport
