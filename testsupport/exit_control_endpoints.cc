/*
 * Plays the control service: each registered path leads to Answer with a short endpoint name, and
 * Reply does the work under mu_. Reply counts the request, runs Check, uses up a scripted failure
 * if one is queued, and only then gives the normal answer. A successful "register" sets the
 * runtime id that later runtime requests must carry. QueueCommand feeds the long poll, and cv_
 * wakes both that poll and a test waiting for it.
 */
#include "testsupport/exit_control_endpoints.h"

#include <nlohmann/json.hpp>

namespace velora::testsupport {
namespace {

constexpr char kPrefix[] = "/internal/v1/gateways/";

// Whether every object in `j` has its keys in alphabetical order.
bool SortedKeys(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The comparison is by bytes, so upper case sorts before lower case. For {"b":1,"a":2} the
      // check fails at "a", since "a" < "b".
      if (!first && it.key() < last) return false;
      first = false;
      last = it.key();
      if (!SortedKeys(it.value())) return false;
    }
  }
  return true;
}

}  // namespace

ExitControlEndpoints::ExitControlEndpoints(HttpsServiceDouble& service, ExitControlSettings settings)
    : service_(service), settings_(std::move(settings)) {
  // The first two paths below carry no gateway id; the others are under this prefix. Report paths
  // are added later by QueueCommand.
  const std::string gw = std::string(kPrefix) + settings_.gateway_id;
  struct Route {
    const char* method;
    std::string path;
    const char* endpoint;
  } routes[] = {
      {"POST", std::string(kPrefix) + "capabilities", "capabilities"},
      {"POST", std::string(kPrefix) + "register", "register"},
      {"GET", gw + "/sync", "sync"},
      {"POST", gw + "/heartbeat", "heartbeat"},
      {"GET", gw + "/sessions/next", "next"},
      {"POST", gw + "/offline", "offline"},
  };
  for (const Route& r : routes) {
    service_.Handle(r.method, r.path,
                    [this, endpoint = std::string(r.endpoint)](const HttpsRequest& q) { return Answer(endpoint, q); });
  }
}

ExitControlEndpoints::~ExitControlEndpoints() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ends a poll held in Reply at once, rather than after the rest of poll_hold.
    stopping_ = true;
  }
  cv_.notify_all();
  service_.Stop();
}

std::string ExitControlEndpoints::path(const std::string& endpoint) const {
  // Appends the argument as it stands: the poll is "sessions/next" here, but "next" for count and
  // Fail.
  return std::string(kPrefix) + settings_.gateway_id + "/" + endpoint;
}

void ExitControlEndpoints::SetAccounts(std::string accounts_json) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_ = std::move(accounts_json);
}

void ExitControlEndpoints::QueueCommand(std::string command_json) {
  // The report of a session has a path of its own: served from the moment it is queued.
  auto command = nlohmann::json::parse(command_json, nullptr, false);
  // A command without a string session_id is still queued, but gets no report path.
  if (!command.is_discarded() && command.contains("session_id") && command["session_id"].is_string()) {
    const std::string report = std::string(kPrefix) + settings_.gateway_id + "/sessions/" +
                               command["session_id"].get<std::string>() + "/report";
    // This must come before the push below: a waiting poll may deliver the command at once, and
    // the exit's report then needs its path.
    service_.Handle("POST", report, [this](const HttpsRequest& q) { return Answer("report", q); });
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(std::move(command_json));
  }
  cv_.notify_all();
}

void ExitControlEndpoints::Fail(const std::string& endpoint, HttpsReply reply, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replies are used up in order, so a second call for the same endpoint lines up behind the
  // first. A `times` of zero or less adds nothing.
  for (int i = 0; i < times; ++i) failures_[endpoint].push_back(reply);
}

std::vector<std::string> ExitControlEndpoints::reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}
std::vector<std::string> ExitControlEndpoints::report_paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reportPaths_;
}
int ExitControlEndpoints::offline_count() const { return count("offline"); }
int ExitControlEndpoints::count(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(endpoint);
  return it == counts_.end() ? 0 : it->second;
}
std::string ExitControlEndpoints::runtime_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runtimeID_;
}
std::vector<std::string> ExitControlEndpoints::violations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

// Reads runtimeID_ without locking, so the caller must hold mu_. Capabilities, register and
// heartbeat all answer with this document.
std::string ExitControlEndpoints::RegistrationJSON() const {
  nlohmann::json j{{"gateway_id", settings_.gateway_id},
                   {"device_id", settings_.device_id},
                   {"enabled", true},
                   {"device_authenticated", true},
                   {"data_tls", true},
                   {"runtime_id", runtimeID_},
                   {"runtime_protocol", 1},
                   {"capabilities", settings_.runtime_fencing ? nlohmann::json::array({"runtime_fencing_v1"})
                                                              : nlohmann::json::array()}};
  return j.dump();
}

// Needs mu_ held. A wrong bearer token or runtime id makes the result false, which Reply turns
// into 401; the other breaches are only noted and the request is still answered.
bool ExitControlEndpoints::Check(const std::string& endpoint, const HttpsRequest& q, bool runtime) {
  auto header = [&](const char* name) {
    auto it = q.headers.find(name);
    return it == q.headers.end() ? std::string() : it->second;
  };
  bool ok = true;
  if (header("authorization") != "Bearer " + settings_.token) {
    violations_.push_back(endpoint + ": bearer token");
    ok = false;
  }
  // Before the first registration runtimeID_ is empty, so a runtime request fails whatever header
  // it sends.
  if (runtime && (runtimeID_.empty() || header("x-sstp-runtime-id") != runtimeID_)) {
    violations_.push_back(endpoint + ": runtime header");
    ok = false;
  }
  if (!runtime && !header("x-sstp-runtime-id").empty()) violations_.push_back(endpoint + ": unexpected runtime header");
  if (!q.body.empty()) {
    // The ordered type keeps the keys as they were sent; plain nlohmann::json would sort them
    // while parsing and hide a wrong order.
    auto body = nlohmann::ordered_json::parse(q.body, nullptr, false);
    if (body.is_discarded() || !SortedKeys(body)) violations_.push_back(endpoint + ": body keys not sorted");
    if (header("content-type") != "application/json") violations_.push_back(endpoint + ": content type");
  }
  return ok;
}

bool ExitControlEndpoints::WaitHeldPoll(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once if a poll is already held. Waiting releases mu_, so the poll can get in and
  // raise heldPolls_.
  return cv_.wait_for(lock, timeout, [&] { return heldPolls_ > 0; });
}

HttpsReply ExitControlEndpoints::Answer(const std::string& endpoint, const HttpsRequest& q) {
  HttpsReply reply = Reply(endpoint, q);
  // Added after Reply returns, so refusals and scripted failures carry the header too.
  if (settings_.close_connections) reply.headers.emplace_back("Connection", "close");
  return reply;
}

HttpsReply ExitControlEndpoints::Reply(const std::string& endpoint, const HttpsRequest& q) {
  std::unique_lock<std::mutex> lock(mu_);
  counts_[endpoint]++;
  const bool runtime = endpoint != "capabilities" && endpoint != "register";
  // Comes before the scripted failures, so a refused request is counted but does not use one up.
  if (!Check(endpoint, q, runtime)) return HttpsReply::Json(401, "{}");
  auto failing = failures_.find(endpoint);
  // Returning here skips the endpoint's own effects: a failed "register" keeps the old runtime id,
  // a failed "report" is not stored and a failed "next" leaves the command queued.
  if (failing != failures_.end() && !failing->second.empty()) {
    HttpsReply reply = failing->second.front();
    failing->second.pop_front();
    return reply;
  }
  if (endpoint == "capabilities") {
    // The capabilities answer shows an empty runtime_id even after a registration. The id is
    // blanked and put back under mu_, so no other thread sees it missing.
    const std::string saved = runtimeID_;
    runtimeID_.clear();
    std::string reply = RegistrationJSON();
    runtimeID_ = saved;
    return HttpsReply::Json(200, reply);
  }
  if (endpoint == "register") {
    auto body = nlohmann::json::parse(q.body, nullptr, false);
    if (body.is_discarded() || !body.contains("registration_id") || body.value("runtime_protocol", 0) != 1) {
      return HttpsReply::Json(400, "{}");
    }
    // A new registration replaces the id, so runtime requests that still carry the old one get 401
    // from here on.
    runtimeID_ = body["registration_id"].get<std::string>();
    return HttpsReply::Json(200, RegistrationJSON());
  }
  // accounts_ is pasted in as text and must itself be valid JSON; the default gives
  // {"accounts":[]}.
  if (endpoint == "sync") return HttpsReply::Json(200, "{\"accounts\":" + accounts_ + "}");
  if (endpoint == "heartbeat") return HttpsReply::Json(200, RegistrationJSON());
  if (endpoint == "offline") return HttpsReply::Json(200, "{}");
  if (endpoint == "report") {
    // Body and path are added together, so the same index in both lists belongs to one report.
    reports_.push_back(q.body);
    reportPaths_.push_back(q.path);
    return HttpsReply::Json(200, "{}");
  }
  if (endpoint == "next") {
    // Raised before the notify so that WaitHeldPoll finds it. If a command is already queued, the
    // wait below returns without releasing mu_, and WaitHeldPoll does not see this poll.
    ++heldPolls_;
    cv_.notify_all();
    cv_.wait_for(lock, settings_.poll_hold, [&] { return !commands_.empty() || stopping_; });
    --heldPolls_;
    // Reached when poll_hold runs out or the double is stopping. A command still queued at the
    // stop is delivered instead.
    if (commands_.empty()) return HttpsReply{204, "", {}, false};
    std::string command = commands_.front();
    commands_.pop_front();
    return HttpsReply::Json(200, command);
  }
  return HttpsReply::Json(404, "{}");
}

}  // namespace velora::testsupport
