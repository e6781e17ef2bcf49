/*
 * Plays the account service through three handlers that the constructor registers with the service
 * double. A client goes through them in order: Login gives out the fixed "login-token", Register
 * demands it in the "token" header, and Refresh demands the tunnel token last issued. Register and
 * Refresh both end in Config, which replaces that token. The handlers and the test share the
 * settings, counters and tokens under mu_.
 */
#include "testsupport/exit_account_endpoints.h"

#include <nlohmann/json.hpp>

namespace velora::testsupport {
namespace {

constexpr char kDevicePrefix[] = "/api/device/devices/";

// For " alice\t" the first kept index is 1 and the last is 5, so five characters remain. A string
// of blanks alone gives "".
std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Wraps a success as {"code":0,"data":...}; refusals skip this envelope and send a bare "{}" with
// an error status.
HttpsReply Data(const nlohmann::json& data) {
  nlohmann::json envelope;
  envelope["code"] = 0;
  envelope["data"] = data;
  return HttpsReply::Json(200, envelope.dump());
}

}  // namespace

ExitAccountEndpoints::ExitAccountEndpoints(HttpsServiceDouble& service, ExitAccountSettings settings)
    : service_(service), settings_(std::move(settings)) {
  service_.Handle("POST", "/api/login", [this](const HttpsRequest& q) { return Login(q); });
  service_.Handle("POST", "/api/user/devices/register", [this](const HttpsRequest& q) { return Register(q); });
  service_.Handle("GET", kDevicePrefix + settings_.device_id + "/config",
                  [this](const HttpsRequest& q) { return Refresh(q); });
}

ExitAccountEndpoints::~ExitAccountEndpoints() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that a Login between testing its wait condition and going to sleep cannot
    // miss the wake-up below.
    stopping_ = true;
  }
  released_.notify_all();
  service_.Stop();
}

void ExitAccountEndpoints::SetDevice(std::string device_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied rather than moved, because the path below still needs the id.
    settings_.device_id = device_id;
  }
  service_.Handle("GET", kDevicePrefix + device_id + "/config", [this](const HttpsRequest& q) { return Refresh(q); });
}

void ExitAccountEndpoints::SetExpiry(std::string expires_at) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_.expires_at = std::move(expires_at);
}

void ExitAccountEndpoints::SetMiddle(std::string host, int port) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_.middle_host = std::move(host);
  settings_.middle_port = port;
}

void ExitAccountEndpoints::HoldLogin() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
}

void ExitAccountEndpoints::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
  }
  released_.notify_all();
}

int ExitAccountEndpoints::count(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(endpoint);
  // An unknown or not yet requested endpoint counts 0 and adds no entry.
  return it == counts_.end() ? 0 : it->second;
}

std::string ExitAccountEndpoints::sstp_token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sstp_;
}

std::string ExitAccountEndpoints::tunnel_token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnel_;
}

std::string ExitAccountEndpoints::hardware_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hardware_;
}

std::string ExitAccountEndpoints::device_name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deviceName_;
}

HttpsReply ExitAccountEndpoints::Login(const HttpsRequest& request) {
  std::unique_lock<std::mutex> lock(mu_);
  ++counts_["login"];
  // The count goes up before this wait, so a test can see that a held sign-in has arrived. Waiting
  // lets go of mu_, which Release needs to lift the hold.
  released_.wait(lock, [&] { return !hold_ || stopping_; });
  // With exceptions off, malformed text comes back as a discarded value and is refused. Blanks
  // around the name are ignored, but the password must match exactly.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || Trimmed(body.value("username", "")) != settings_.username ||
      body.value("password", "") != settings_.password) {
    return HttpsReply::Json(401, "{}");
  }
  return Data({{"uid", settings_.owner}, {"token", "login-token"}});
}

HttpsReply ExitAccountEndpoints::Register(const HttpsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_["register"];
  auto token = request.headers.find("token");
  if (token == request.headers.end() || token->second != "login-token") return HttpsReply::Json(401, "{}");
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return HttpsReply::Json(400, "{}");
  // Stored only once the token and body have passed, so a refused registration leaves the previous
  // values in place.
  hardware_ = body.value("hardware_id", "");
  deviceName_ = body.value("name", "");
  return Config();
}

HttpsReply ExitAccountEndpoints::Refresh(const HttpsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_["refresh"];
  auto auth = request.headers.find("authorization");
  // A refresh with "tunnel-1" issues "tunnel-2"; sending "tunnel-1" again then gets 401.
  if (auth == request.headers.end() || auth->second != "Bearer " + tunnel_) return HttpsReply::Json(401, "{}");
  return Config();
}

// The caller must hold mu_, which is not recursive, so locking here would deadlock. One counter
// numbers both tokens: the second call gives "sstp-2" and "tunnel-2". With a fixed sstp_token in
// the settings, only the tunnel token changes.
HttpsReply ExitAccountEndpoints::Config() {
  ++issued_;
  sstp_ = settings_.sstp_token.empty() ? "sstp-" + std::to_string(issued_) : settings_.sstp_token;
  tunnel_ = "tunnel-" + std::to_string(issued_);
  return Data({{"device_id", settings_.device_id},
               {"sstp_middle_host", settings_.middle_host},
               {"sstp_middle_port", settings_.middle_port},
               {"sstp_middle_tls", true},
               {"sstp_device_token", sstp_},
               {"tunnel_token", tunnel_},
               {"expires_at", settings_.expires_at}});
}

}  // namespace velora::testsupport
