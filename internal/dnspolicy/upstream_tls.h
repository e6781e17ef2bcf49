// TLS client settings of the upstream pool: the system's roots plus any extra root files
// the owner adds (tests add their own CA this way). Certificate and host name checks are
// always on; nothing here can turn them off.
//
// Immutable after construction; shared by every DoT and DoH exchange on any thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/runtime/error.h"

namespace velora::dnspolicy {

struct UpstreamTlsSettings {
  std::vector<std::string> ExtraRootFiles;  // PEM files of further trusted CAs
};

class UpstreamTls {
 public:
  explicit UpstreamTls(const UpstreamTlsSettings& settings);
  ~UpstreamTls();
  UpstreamTls(const UpstreamTls&) = delete;
  UpstreamTls& operator=(const UpstreamTls&) = delete;

  // Why the settings could not be built (an unreadable root file); every TLS exchange
  // then fails with it.
  const Error& err() const { return err_; }
  // TLS 1.2 or later, peer verification on, system roots plus the extra roots.
  SSL_CTX* ctx() const { return ctx_; }
  // Adds the extra roots to another library's context (curl's).
  void AddExtraRoots(SSL_CTX* other) const;

 private:
  SSL_CTX* ctx_ = nullptr;
  std::vector<X509*> extraRoots_;
  Error err_;
};

}  // namespace velora::dnspolicy
