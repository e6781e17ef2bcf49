/*
 * Serves one request per connection: serve parses it, records it, lets the handler for its path
 * build the reply, writes that and closes. Handlers are fixed at construction and read without a
 * lock; mu_ guards only the recorded requests, which the test reads as a copy.
 */
#include "testsupport/https_json_double.h"

#include <cctype>
#include <sstream>

namespace velora::testsupport {
namespace {

// Codes not listed get a generic phrase: 503 gives "Server Error", 204 gives "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    default: return status >= 500 ? "Server Error" : "Status";
  }
}

}  // namespace

HttpsJsonDouble::HttpsJsonDouble(const tunneltest::TestPki& pki, std::map<std::string, Handler> handlers)
    : handlers_(std::move(handlers)) {
  // Created last, because a connection may call serve at once and that needs handlers_ in place.
  server_ = std::make_unique<tunneltest::ScriptedSstpServer>(
      pki, [this](tunneltest::ServerConn& conn, int) { serve(conn); });
}

// Stopped before the members go, since serve uses them.
HttpsJsonDouble::~HttpsJsonDouble() { server_->Stop(); }

std::string HttpsJsonDouble::origin() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> HttpsJsonDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

JsonReply HttpsJsonDouble::Data(const std::string& dataJson) {
  return JsonReply{200, "{\"code\":0,\"data\":" + dataJson + "}", ""};
}

void HttpsJsonDouble::serve(tunneltest::ServerConn& conn) {
  std::string head;
  if (!conn.ReadRequestHead(&head)) return;
  RecordedRequest req;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  std::string target;
  first >> req.method >> target;
  // "/a?x=1" becomes "/a"; without a query, npos keeps the whole target.
  req.path = target.substr(0, target.find('?'));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers[name] = value;
  }
  if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
    std::vector<uint8_t> body;
    const size_t n = std::stoul(cl->second);
    // A body that ends early drops the request unrecorded and unanswered.
    if (n > 0 && !conn.ReadExact(n, &body)) return;
    req.body.assign(body.begin(), body.end());
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so unknown paths show up too. The lock is released before the
    // handler runs, so a handler may call requests().
    requests_.push_back(req);
  }
  auto it = handlers_.find(req.path);
  const JsonReply reply = it != handlers_.end() ? it->second(req) : JsonReply{404, "{}", ""};
  conn.WriteText("HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                 "\r\nConnection: close\r\n" + reply.extraHeaders + "\r\n" + reply.body);
  conn.Close();
}

}  // namespace velora::testsupport
