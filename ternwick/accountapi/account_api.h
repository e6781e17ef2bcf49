// The exit account API client: sign-in, device registration and grant refresh over
// HTTPS, every connection dialled through the caller's physical path.
//
// Each exchange builds its own TLS connection and closes it afterwards; bodies are
// bounded both ways (16,384 bytes out, 524,288 bytes in) and the whole exchange to 10 s.
// Every failure is a public code. Stateless apart from its settings: any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/accountapi/exit_time.h"

namespace velora::ternwick::accountapi {


// A connected TCP socket to "host:port" ("[v6]:port"), dialled over the physical path;
// the caller owns it from then on.
using SocketDial = std::function<Result<int>(const Ctx& ctx, const std::string& address)>;

inline constexpr const char* kProgramVersion = "1.2.31";
inline constexpr const char* kRelayID = "kestrune-corvel-relay";

struct NetworkExitLoginRequest {
  std::string APIBase, Account, Password, DeviceName;
};
inline const char* describe(const NetworkExitLoginRequest&) { return "[network exit login]"; }

struct exitLogin {
  std::string Owner, Token;
};
inline const char* describe(const exitLogin&) { return "[network exit login grant]"; }

struct exitDeviceConfig {
  std::string Device, MiddleHost;
  int64_t MiddlePort = 0;
  bool MiddleTLS = false;
  std::string SSTPToken, RefreshToken;
  SysTime Expires{};

  // The control service origin, or protocol_rejected / identity_expired /
  // invalid_options.
  Result<std::string> controlURL(SysTime now) const;
};
inline const char* describe(const exitDeviceConfig&) { return "[network exit device config]"; }
bool decodeDeviceConfig(const nlohmann::json& data, exitDeviceConfig& out);

// The limits of one exchange (tests shorten them).
struct ExchangeLimits {
  std::chrono::milliseconds handshake{8000}, headers{8000}, total{10000};
};

class networkExitAPI {
 public:
  // `origin` is canonicalised at every request; `caFile` adds a root certificate to the
  // system's (tests), "" keeps the system's alone.
  explicit networkExitAPI(std::string origin, std::string caFile = "", ExchangeLimits limits = {})
      : origin_(std::move(origin)), caFile_(std::move(caFile)), limits_(limits) {}

  Result<exitLogin> login(const Ctx& ctx, const SocketDial& dial, const NetworkExitLoginRequest& req) const;
  Result<exitDeviceConfig> registerDevice(const Ctx& ctx, const SocketDial& dial, const std::string& deviceName,
                                          const std::string& loginToken, const std::string& hardwareID) const;
  Result<exitDeviceConfig> refresh(const Ctx& ctx, const SocketDial& dial, const std::string& deviceID,
                                   const std::string& refreshToken) const;

  // The common exchange: `body` may be null (no body); `data` receives the reply's
  // "data" on success.
  Error request(const Ctx& ctx, const SocketDial& dial, const std::string& method, const std::string& path,
                const std::string& token, const std::string& registerSource, const nlohmann::ordered_json* body,
                nlohmann::json& data) const;

 private:
  std::string origin_, caFile_;
  ExchangeLimits limits_;
};

// The result of a status and body by the reply table (status 200 bodies are decoded
// here); `data` receives "data" on success.
Error mapReply(int status, const std::string& body, bool bodyTooLong, nlohmann::json& data);

}  // namespace velora::ternwick::accountapi
