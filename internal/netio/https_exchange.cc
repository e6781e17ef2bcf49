/*
 * Performs one HTTP exchange on a curl easy handle: the request becomes curl options, the blocking
 * perform call runs, and the outcome is gathered in a result. The callbacks share one Transfer on
 * the stack of ExchangeHttps; through it they collect or pass on the body, watch the context and
 * decide which sockets may be opened. A callback can only tell curl to stop, so it first leaves
 * the reason in the result. A kept handle is reset before and after each exchange, which clears
 * its options but not its connection.
 */
#include "internal/netio/https_exchange.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/netaddr/host_port.h"
#include "internal/netio/curl_system_trust.h"
#include "internal/netio/system_roots.h"

namespace velora::netio {
namespace {

// The local static runs the global set-up once even when threads race here. Its code is
// remembered, so a failed set-up fails every later exchange too.
CURLcode InitCurlOnce() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return init;
}

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlList = std::unique_ptr<curl_slist, ListFree>;

// Appending to a non-empty list returns the same head, so the old pointer must be released before
// reset, which would otherwise free the list just grown. On failure curl leaves the old list
// intact and it stays owned here.
bool Append(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// What the callbacks of one transfer share.
struct Transfer {
  // The pointers are borrowed from the arguments and locals of ExchangeHttps and are valid only
  // while that call runs.
  CURL* handle = nullptr;
  const Ctx* ctx = nullptr;
  const HttpsRequest* request = nullptr;
  HttpsResult* result = nullptr;
  uint16_t port = 0;     // the URL's port, for pinned exchanges
  bool success = false;  // the answer so far is a 2xx: its body goes to onBody
};

// Curl calls this for the header lines of every answer, interim ones and redirects included, so a
// later status line overwrites the reason of an earlier one. Returning anything but the full byte
// count would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found"
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->result->reason = std::string(rest);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends the headers, so success is settled before this answer's body arrives. A
    // followed 302 sets it to false and the 200 after it to true.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->success = status >= 200 && status <= 299;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  if (t->request->onBody) {
    if (!t->success) return bytes;  // an error page or a redirect's body is dropped
    // The error is stored because curl itself would report only a failed write.
    if (Error err = t->request->onBody(std::string_view(data, bytes))) {
      t->result->bodyError = err;
      return 0;
    }
    return bytes;
  }
  std::string& body = t->result->body;
  // Leaves space for one byte past the limit. With maxBody 10, 8 bytes held and a chunk of 6, room
  // is 3, the body becomes 11 bytes and the limit counts as passed; exactly 10 bytes would not.
  const size_t room = t->request->maxBody + 1 - body.size();
  body.append(data, std::min(bytes, room));
  if (body.size() > t->request->maxBody) {
    t->result->overLimit = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  return bytes;
}

// Curl calls this now and then during the transfer, also while it is idle, and a non-zero return
// aborts. Cancelling therefore takes effect at the next call, not instantly.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<Transfer*>(user)->ctx)->Done() ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  static_cast<Transfer*>(user)->request->addRoots(ctx);
  tlsroots::RefuseBarredChains(ctx);  // in place of the system-trust callback
  return CURLE_OK;
}

// Gives nullopt for any family but IPv4 and IPv6, which OnOpenSocket then treats as a refused
// peer.
std::optional<HttpsSocketTarget> TargetOf(const curl_sockaddr* a) {
  HttpsSocketTarget target{a->family, a->socktype, a->protocol, {}, 0};
  std::optional<netaddr::IPAddr> address;
  if (a->family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a->addr);
    address = netaddr::IPAddrFromBytes({reinterpret_cast<const uint8_t*>(&in4->sin_addr), 4});
    target.port = ntohs(in4->sin_port);
  } else if (a->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    address = netaddr::IPAddrFromBytes({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
    target.port = ntohs(in6->sin6_port);
  }
  if (!address) return std::nullopt;
  target.address = *address;
  return target;
}

// Compares family and address bytes but not the zone, in line with ResolveEntry, which drops the
// zone too.
bool IsPinned(const std::vector<netaddr::IPAddr>& pinned, const netaddr::IPAddr& a) {
  return std::any_of(pinned.begin(), pinned.end(), [&](const netaddr::IPAddr& p) {
    return p.is4 == a.is4 && std::ranges::equal(p.Bytes(), a.Bytes());
  });
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const HttpsRequest& request = *t->request;
  std::optional<HttpsSocketTarget> target = TargetOf(address);
  // With pins, address and port must both match: a pinned address on port 8443 is refused when the
  // URL says 443. Without pins any IPv4 or IPv6 peer passes.
  const bool allowed = purpose == CURLSOCKTYPE_IPCXN && target &&
                       (request.pinned.empty() || (IsPinned(request.pinned, target->address) && target->port == t->port));
  if (!allowed) {
    t->result->peerRefused = true;
    return CURL_SOCKET_BAD;
  }
  if (!request.openSocket) {
#ifdef _WIN32
    return ::socket(address->family, address->socktype, address->protocol);
#else
    // Close-on-exec keeps the socket from leaking into programs this process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#endif
  }
  Result<curl_socket_t> fd = request.openSocket(*target);
  if (!fd.ok()) {
    // Curl may go on to another address after this, so a later failure overwrites the error and a
    // later success leaves it set.
    t->result->socketError = fd.error();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

// The socket came from openSocket with its options set; curl adds none.
int OnSocketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }

// Curl takes a timeout of 0 as "use the default", which for the whole transfer means no limit. A
// duration of 0.4 ms truncates to 0 and is therefore raised to 1.
long Millis(Clock::duration d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// "host:port:a,b" for CURLOPT_RESOLVE: the pinned addresses stand in for the URL's name.
std::string ResolveEntry(const HttpUrlParts& url, const std::vector<netaddr::IPAddr>& pinned) {
  std::string entry = url.host + ":" + url.port + ":";
  for (size_t i = 0; i < pinned.size(); ++i) {
    // Works on a copy, so the caller's pin keeps its zone.
    netaddr::IPAddr bare = pinned[i];
    bare.zone.clear();
    entry += (i ? "," : "") + netaddr::BracketHost(netaddr::FormatIPAddr(bare));
  }
  return entry;
}

// Sets every option of one exchange on c; false when a list could not be built.
bool SetOptions(CURL* c, const HttpsRequest& request, Transfer* t, CurlList* headers, CurlList* resolve,
                char* errorText) {
  // Curl does not copy header or resolve lists, so both belong to ExchangeHttps and outlive the
  // transfer.
  for (const std::string& line : request.headers) {
    if (!Append(*headers, line)) return false;
  }
  if (!request.pinned.empty()) {
    std::optional<HttpUrlParts> url = SplitHttpUrl(request.url);
    if (!url || !netaddr::ParsePort(url->port)) return false;
    t->port = *netaddr::ParsePort(url->port);
    // A URL whose host is already an address needs no entry, and the list stays null. OnOpenSocket
    // still checks that address against the pins.
    if (!netaddr::ParseIPAddr(url->host) && !Append(*resolve, ResolveEntry(*url, request.pinned))) return false;
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve->get());
    curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  }
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allowPlainHttp ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Pins speak for the URL's own host and port, so a pinned exchange follows no redirect whatever
  // the request says.
  const long redirects = request.pinned.empty() ? request.followRedirects : 0;
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, redirects > 0 ? 1L : 0L);
  if (redirects > 0) {
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (request.http1Only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps curl from using signals for its timeouts, which would be unsuitable with exchanges on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  if (request.connectLimit > Clock::duration::zero()) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(request.connectLimit));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(request.totalLimit));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so the body must stay alive. An empty view may hold
    // a null pointer, which would make curl ask its read callback for the body instead. The size
    // is set explicitly because a view need not end in a zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (!request.username.empty() || !request.password.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  // Curl calls the progress function only with this switched off; without it cancelling would go
  // unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, t);
  if (!request.pinned.empty() || request.openSocket) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, t);
  }
  if (request.openSocket) curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);

  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  tlsroots::UseSystemTrust(c);
  if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  // Must stay after UseSystemTrust: a handle has one slot for this callback and the last one set
  // wins, which is why OnSslContext refuses barred chains itself.
  if (request.addRoots) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, t);
  }
  return true;
}

}  // namespace

HttpsHandle::HttpsHandle(std::chrono::seconds idleLife) : idleLife_(idleLife) {}

HttpsHandle::~HttpsHandle() { Close(); }

// The source is left with a null handle, so its destructor closes nothing, and a later exchange on
// it would create a new one.
HttpsHandle::HttpsHandle(HttpsHandle&& other) noexcept
    : curl_(std::exchange(other.curl_, nullptr)), idleLife_(other.idleLife_) {}

HttpsHandle& HttpsHandle::operator=(HttpsHandle&& other) noexcept {
  // Without this test, moving an object onto itself would close its own connection.
  if (this != &other) {
    Close();
    curl_ = std::exchange(other.curl_, nullptr);
    idleLife_ = other.idleLife_;
  }
  return *this;
}

// The null left behind makes a second Close harmless and lets the next exchange start a fresh
// handle.
void HttpsHandle::Close() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_ = nullptr;
}

HttpsResult ExchangeHttps(const Ctx& ctx, const HttpsRequest& request, HttpsHandle* kept) {
  HttpsResult result;
  // Set first so that each early return below reports that nothing was sent.
  result.code = CURLE_FAILED_INIT;
  if (InitCurlOnce() != CURLE_OK) return result;
  std::unique_ptr<CURL, void (*)(CURL*)> own(nullptr, curl_easy_cleanup);
  CURL* c = nullptr;
  if (kept == nullptr) {
    own.reset(curl_easy_init());
    c = own.get();
  } else {
    if (kept->curl_ == nullptr) kept->curl_ = curl_easy_init();
    c = kept->curl_;
  }
  if (c == nullptr) return result;
  if (kept != nullptr) {
    curl_easy_reset(c);  // options of the last exchange go; its connection stays
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    if (kept->idleLife_.count() > 0) curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(kept->idleLife_.count()));
  } else {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }

  Transfer t;
  t.handle = c;
  t.ctx = &ctx;
  t.request = &request;
  t.result = &result;
  CurlList headers;
  CurlList resolve;
  char errorText[CURL_ERROR_SIZE] = {};
  // Options may be half set at this point, some pointing at locals, so a kept handle is cleared
  // before returning.
  if (!SetOptions(c, request, &t, &headers, &resolve, errorText)) {
    if (kept != nullptr) curl_easy_reset(c);
    return result;
  }
  result.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  char* location = nullptr;
  // The text belongs to the handle, so it is copied before the handle is reset or closed.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.location = location;
  }
  result.errorText = errorText;
  // A kept handle must not point into this call any more.
  if (kept != nullptr) curl_easy_reset(c);
  return result;
}

std::optional<HttpUrlParts> SplitHttpUrl(const std::string& url) {
  std::unique_ptr<CURLU, ListFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, std::string* out, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || text == nullptr) return false;
    *out = text;
    curl_free(text);
    return true;
  };
  HttpUrlParts parts;
  if (!get(CURLUPART_SCHEME, &parts.scheme) || !get(CURLUPART_HOST, &parts.host) ||
      !get(CURLUPART_PORT, &parts.port, CURLU_DEFAULT_PORT) || !get(CURLUPART_PATH, &parts.path)) {
    return std::nullopt;
  }
  if (parts.host.size() > 2 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

}  // namespace velora::netio
