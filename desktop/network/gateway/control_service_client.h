// One JSON request of the gateway to the device control service (route reports, the
// heartbeat), over libcurl: HTTP Basic with the device credentials, "Content-Type:
// application/json", no proxy from the environment, no redirects (a 3xx answer is an
// error), certificates verified against the system's roots plus an optional CA file,
// the reply body bounded, the whole exchange within `limit` and cancelled with `ctx`.
//
// The device password never travels over plain HTTP: a call with credentials to an
// "http:" URL is refused before anything is sent.
//
// Stateless; each call uses its own handle. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

struct controlServiceCall {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;  // POST only
  std::string username;
  std::string password;
  std::string ca_file;  // "" for the system's roots alone
  std::chrono::milliseconds limit{30000};
  size_t max_body = 65536;
};

struct controlServiceReply {
  long status = 0;
  std::string body;
  bool oversize = false;  // more than max_body bytes arrived (body holds max_body + 1)
};

// Returned (Is) for a redirect answer.
extern const Error errControlServiceRedirect;
// Returned (Is) for credentials on a plain-HTTP URL.
extern const Error errControlServicePlainHTTP;

using controlServiceTransport = std::function<Result<controlServiceReply>(const Ctx&, const controlServiceCall&)>;

Result<controlServiceReply> sendControlServiceRequest(const Ctx& ctx, const controlServiceCall& call);

}  // namespace velora
