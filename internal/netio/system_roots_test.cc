#include "internal/netio/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

namespace velora::tlsroots {
namespace {

int CertificatesIn(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  int count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

// Runs against the machine's real store: the distribution's bundle on Linux, the ROOT
// system store on Windows (under Wine, the host's roots Wine imports into it).
TEST(SystemRoots, FillAFreshContextAndALoadAgainAddsNothing) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(CertificatesIn(ctx.get()), 0);

  Error err = LoadSystemRoots(ctx.get());
  ASSERT_TRUE(err.ok()) << err.message();
  const int first = CertificatesIn(ctx.get());
  EXPECT_GT(first, 0);

  err = LoadSystemRoots(ctx.get());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(CertificatesIn(ctx.get()), first);
}

}  // namespace
}  // namespace velora::tlsroots
