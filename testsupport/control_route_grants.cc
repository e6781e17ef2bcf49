/*
 * Serves the route grant POST on the double and decides what each request gets. Answer goes
 * through the mode, the Basic credentials, the account and device ids and the session binding in
 * that order, and the first failure sets the reply; GrantJson builds the success body from the
 * stored routes. Setters and counters share mu_ with the handler. The handler captures this, so
 * the object must outlive the requests served through it.
 */
#include "testsupport/control_route_grants.h"

#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace velora::testsupport {

namespace {

std::string Base64(const std::string& text) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating zero. For 10 bytes that is 4 * 4 + 1 = 17; the resize to the returned 16 drops the
  // zero.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string ControlRouteGrants::Path(const std::string& base_path) { return base_path + "/api/v1/devices/routes"; }

ControlRouteGrants::ControlRouteGrants(HttpsServiceDouble& service, Device device, std::function<std::string()> binding,
                                       const std::string& base_path)
    : device_(std::move(device)), binding_(std::move(binding)) {
  service.Handle("POST", Path(base_path), [this](const HttpsRequest& r) { return Answer(r); });
}

void ControlRouteGrants::SetRoutes(std::vector<GrantedRoute> routes, const std::string& config_version) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_ = std::move(routes);
  version_ = config_version;
}

void ControlRouteGrants::SetValidFor(int seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  valid_for_ = seconds;
}

void ControlRouteGrants::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
}

size_t ControlRouteGrants::granted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return granted_;
}

size_t ControlRouteGrants::refused_bindings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

// Reads the routes, version and lifetime without locking, so the caller must hold mu_, as Answer
// does.
std::string ControlRouteGrants::GrantJson() const {
  nlohmann::json routes = nlohmann::json::array();
  for (const GrantedRoute& r : routes_) {
    routes.push_back({{"id", r.id}, {"kind", r.kind}, {"account_id", r.account_id}, {"cidr", r.cidr}, {"revision", r.revision}});
  }
  nlohmann::json data = {{"account_id", device_.account_id},
                         {"device_id", device_.device_id},
                         {"assigned_ip", device_.assigned_ip},
                         {"config_version", version_},
                         {"poll_interval_seconds", 5},
                         {"valid_for_seconds", valid_for_},
                         {"routes", routes}};
  return nlohmann::json{{"success", true}, {"data", data}, {"error", ""}}.dump();
}

void ControlRouteGrants::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

HttpsReply ControlRouteGrants::Answer(const HttpsRequest& request) {
  std::chrono::milliseconds delay;
  {
    // Copies the delay so that the sleep runs without mu_. Setters are not held up meanwhile, and
    // a mode or route list set during the sleep still applies to this request.
    std::lock_guard<std::mutex> lock(mu_);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);  // a slow control service
  // Asked on each request and after the delay, so the comparison uses the binding of that moment.
  // It runs before mu_ is taken, so the callback may use this object's locking methods.
  const std::string expected_binding = binding_ ? binding_() : "";
  std::lock_guard<std::mutex> lock(mu_);
  if (mode_ == Mode::kRedirect) {
    HttpsReply reply = HttpsReply::Json(307, "{}");
    reply.headers.emplace_back("Location", "https://localhost:1/elsewhere");
    return reply;
  }
  if (mode_ == Mode::kReject) return HttpsReply::Json(503, R"({"success":false,"error":"unavailable"})");
  auto auth = request.headers.find("authorization");
  if (auth == request.headers.end() || auth->second != "Basic " + Base64(device_.username + ":" + device_.password)) {
    return HttpsReply::Json(401, R"({"success":false,"error":"unauthorized"})");
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  // The object test must come before the value calls, which throw on any other JSON type.
  if (body.is_discarded() || !body.is_object() || body.value("account_id", "") != device_.account_id ||
      body.value("device_id", "") != device_.device_id) {
    return HttpsReply::Json(400, R"({"success":false,"error":"bad request"})");
  }
  // Without the empty check, a request with no session_binding would default to "" and match a
  // binding that is not there yet.
  if (expected_binding.empty() || body.value("session_binding", "") != expected_binding) {
    // Only requests with the right credentials and ids get this far, so earlier refusals are not
    // in this count.
    ++refused_;
    return HttpsReply::Json(403, R"({"success":false,"error":"session binding mismatch"})");
  }
  ++granted_;
  return HttpsReply::Json(200, GrantJson());
}

}  // namespace velora::testsupport
