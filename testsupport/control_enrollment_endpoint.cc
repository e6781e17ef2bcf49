/*
 * Answers enrollment requests on the double from one stored set of settings. The constructor
 * registers a handler that captures this, so the object must outlive the requests served through
 * it. Answer swaps the settings under the lock and Reply works on a copy, so one request never
 * mixes old and new values.
 */
#include "testsupport/control_enrollment_endpoint.h"

#include <nlohmann/json.hpp>

namespace velora::testsupport {

ControlEnrollmentEndpoint::ControlEnrollmentEndpoint(HttpsServiceDouble& service, const std::string& path) {
  service.Handle("POST", path, [this](const HttpsRequest& request) { return Reply(request); });
}

void ControlEnrollmentEndpoint::Answer(EnrollmentAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

std::string ControlEnrollmentEndpoint::DeviceBody(const EnrollmentAnswer& answer, const std::string& requestBody) {
  // Parses without exceptions: malformed JSON gives a discarded value, which is no object, so text
  // yields an empty string for it, as for a missing or non-string field.
  const nlohmann::json request = nlohmann::json::parse(requestBody, nullptr, false);
  auto text = [&](const char* key) {
    return request.is_object() && request.contains(key) && request[key].is_string() ? request[key].get<std::string>()
                                                                                     : std::string();
  };
  const std::string username = "device_" + answer.deviceID;
  const nlohmann::json reply = {
      {"device",
       {{"id", answer.deviceID},
        {"account_id", text("account_id")},
        {"name", text("name")},
        {"role", answer.role},
        {"username", username},
        {"fixed_ip", answer.fixedIP},
        {"client_version", text("client_version")},
        {"credential_version", 1},
        {"created_at", 1700000000},
        {"last_seen_at", 0},
        {"revoked_at", 0}}},
      {"credentials", {{"username", username}, {"password", answer.password}}}};
  return reply.dump();
}

// Drop wins over redirect, and redirect over status and body. Setting only status to 409 still
// sends the device JSON, because an empty body means DeviceBody.
HttpsReply ControlEnrollmentEndpoint::Reply(const HttpsRequest& request) {
  EnrollmentAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answer = answer_;
  }
  HttpsReply reply;
  if (answer.drop) {
    reply.drop = true;
    return reply;
  }
  if (!answer.redirectTo.empty()) {
    reply = HttpsReply::Json(307, "{}");
    reply.headers.emplace_back("Location", answer.redirectTo);
    return reply;
  }
  return HttpsReply::Json(answer.status, answer.body.empty() ? DeviceBody(answer, request.body) : answer.body);
}

}  // namespace velora::testsupport
