/*
 * Serves HTTP/1.x on each connection the scripted TLS server hands to Serve: read the head, parse
 * it, read the body, let Dispatch find and run the handler, then write the reply. The connection
 * stays open for the next request until either side asks to close, the reply is a drop, or input
 * is refused. Connections and the test's own calls share the handler table, the request log,
 * running_ and stopped_ under mu_. Handlers run outside that lock, and Stop uses running_ to wait
 * for them.
 */
#include "testsupport/https_service_double.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "internal/runtime/format.h"

namespace velora::testsupport {
namespace {

// 8 << 20 is 8388608 bytes; Serve refuses a longer body before reading any of it.
constexpr size_t kBodyLimit = 8 << 20;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // A bare "\r" (the blank line after getline) gives first 0 and last npos, so the length wraps to
  // 0 and the result is empty.
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

HttpsReply HttpsReply::Json(int status, std::string body) {
  HttpsReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

bool ParseRequestHead(const std::string& head, HttpsRequest* out) {
  std::istringstream lines(head);
  std::string line;
  if (!std::getline(lines, line)) return false;
  std::istringstream request_line(Trim(line));
  std::string version;
  if (!(request_line >> out->method >> out->target >> version) || version.rfind("HTTP/1.", 0) != 0) return false;
  out->path = out->target.substr(0, out->target.find('?'));
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    // Splits at the first colon, so "Host: a:80" keeps "a:80" as its value. A repeated header
    // keeps only its last value.
    out->headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return true;
}

// server_ is declared last, so the mutex, the handler table and the log exist before the server
// can call Serve through the captured this.
HttpsServiceDouble::HttpsServiceDouble(const tunneltest::TestPki& pki)
    : server_(std::make_unique<tunneltest::ScriptedSstpServer>(
          pki, [this](tunneltest::ServerConn& conn, int index) { Serve(conn, index); })) {}

HttpsServiceDouble::~HttpsServiceDouble() { server_.reset(); }

void HttpsServiceDouble::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[{method, path}] = std::move(handler);
}

std::string HttpsServiceDouble::base_url() const { return Sprintf("https://127.0.0.1:%d", port()); }

std::vector<HttpsRequest> HttpsServiceDouble::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpsServiceDouble::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const HttpsRequest& r) { return r.path == path; }));
}

bool HttpsServiceDouble::WaitCount(const std::string& path, size_t n, std::chrono::milliseconds timeout) {
  return server_->WaitFor([&] { return count(path) >= n; }, timeout);
}

HttpsReply HttpsServiceDouble::Dispatch(const HttpsRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the lookup, so requests that end in a 404 or arrive after Stop count too.
    requests_.push_back(request);
    // Once stopped, no handler runs: the endpoints that registered them may be going away.
    if (stopped_) return HttpsReply{503, "", {}, true};
    auto it = handlers_.find({request.method, request.path});
    if (it != handlers_.end()) handler = it->second;
    // Counted under the same lock as the stopped_ check: Stop either prevents this handler or
    // waits for it.
    if (handler) ++running_;
  }
  // Comes after the log entry is in place and mu_ is free, because WaitCount's predicate takes mu_
  // through count.
  server_->Record("request:" + request.path);  // wakes WaitCount
  if (!handler) return HttpsReply::Json(404, R"({"error":"not_found"})");
  // Runs on a copy and without mu_, so a held handler blocks neither the log nor a Handle call
  // that replaces it.
  HttpsReply reply = handler(request);
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
  }
  idle_.notify_all();
  return reply;
}

// Must not be called from a handler: that handler is still counted in running_, so the wait would
// not end.
void HttpsServiceDouble::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  server_->Stop();
  // An endpoint stops the double before it goes away: wait out the handlers still
  // answering (a held poll, a held sign-in), which use the endpoint's members.
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void HttpsServiceDouble::Serve(tunneltest::ServerConn& conn, int index) {
  std::string head;
  while (conn.ReadRequestHead(&head)) {
    HttpsRequest request;
    request.connection = index;
    if (!ParseRequestHead(head, &request)) return;
    const auto length = request.headers.find("content-length");
    if (length != request.headers.end()) {
      // Text that is no number gives 0 and so an empty body. The body must be taken off the
      // connection here, or the next head would start inside it.
      const size_t n = std::strtoull(length->second.c_str(), nullptr, 10);
      if (n > kBodyLimit) return;
      std::vector<uint8_t> body;
      if (!conn.ReadExact(n, &body)) return;
      request.body.assign(body.begin(), body.end());
    }
    const HttpsReply reply = Dispatch(request);
    // Checked before anything is written, so the 503 of a stopped double does not reach the
    // client.
    if (reply.drop) return;
    std::string text = Sprintf("HTTP/1.1 %d %s\r\n", reply.status, Reason(reply.status));
    text += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                          : Sprintf("Content-Length: %d\r\n", static_cast<int64_t>(reply.body.size()));
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "\r\n" + reply.body;
    if (!conn.WriteText(text)) return;
    const auto connection = request.headers.find("connection");
    if (connection != request.headers.end() && Lower(connection->second) == "close") return;
    for (const auto& [name, value] : reply.headers) {
      if (Lower(name) == "connection" && Lower(value) == "close") return;  // the reply ends it too
    }
  }
}

}  // namespace velora::testsupport
