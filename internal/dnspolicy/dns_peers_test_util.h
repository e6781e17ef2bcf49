// Test-only real DNS peers: Debian's unbound started on 127.0.0.1 with free ports and a
// configuration the test writes, serving local data over UDP, TCP, DNS over TLS and DNS
// over HTTPS with a CA and server certificate the test makes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/runtime/result.h"

namespace velora::dnspolicy::testing {

inline constexpr const char* kUnboundProgram = "/usr/sbin/unbound";

class UnboundPeer {
 public:
  // `localData` lines such as "www.velora.test. 60 IN A 192.0.2.1". The server
  // certificate names "dns.test", "localhost" and 127.0.0.1.
  static Result<std::unique_ptr<UnboundPeer>> Start(const std::vector<std::string>& localData);
  ~UnboundPeer();  // stops the server and removes its folder

  std::string plainAddr() const { return "127.0.0.1:" + std::to_string(plainPort_); }
  std::string tlsAddr() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
  int httpsPort() const { return httpsPort_; }
  const std::string& caFile() const { return caFile_; }
  // The server's certificate and key, for other test servers of the same names.
  std::string certFile() const { return dir_ + "/server.pem"; }
  std::string keyFile() const { return dir_ + "/server.key"; }

 private:
  UnboundPeer() = default;
  std::string dir_;
  std::string caFile_;
  int plainPort_ = 0, tlsPort_ = 0, httpsPort_ = 0;
  int pid_ = -1;
};

}  // namespace velora::dnspolicy::testing
