#include "desktop/network/gateway/control_service_client.h"

#include <curl/curl.h>

#include <memory>

#include "internal/netio/curl_system_trust.h"
#include "internal/runtime/format.h"

namespace velora {

const Error errControlServiceRedirect = Error::New("control service redirects are forbidden");
const Error errControlServicePlainHTTP = Error::New("device credentials are never sent over plain HTTP");

namespace {

struct Transfer {
  Ctx ctx;
  std::string body;
  size_t max_body = 0;
  bool oversize = false;
};

size_t Body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = t->max_body + 1 - t->body.size();
  t->body.append(data, std::min(n, room));
  if (t->body.size() > t->max_body) {
    t->oversize = true;
    return 0;  // stop: nothing past the limit is read
  }
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<controlServiceReply> sendControlServiceRequest(const Ctx& ctx, const controlServiceCall& call) {
  const bool plain = call.url.size() >= 5 && (call.url.compare(0, 5, "http:") == 0 || call.url.compare(0, 5, "HTTP:") == 0);
  if (plain && (!call.username.empty() || !call.password.empty())) return errControlServicePlainHTTP;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!curl || !headers) return Error::New("out of memory");
  Transfer t{ctx, "", call.max_body, false};
  CURL* c = curl.get();
  const std::string user = call.username + ":" + call.password;
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!call.username.empty() || !call.password.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, user.c_str());
  }
  if (call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  tlsroots::UseSystemTrust(c);
  if (!call.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, call.ca_file.c_str());
  const CURLcode rc = curl_easy_perform(c);
  if (Error err = ctx->Err()) return err;
  controlServiceReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (t.oversize) {
    reply.body = std::move(t.body);
    reply.oversize = true;
    return reply;
  }
  if (rc != CURLE_OK) return Error::New(curl_easy_strerror(rc));
  if (reply.status >= 300 && reply.status <= 399) return errControlServiceRedirect;
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace velora
