// A libcurl request set to the system's trust reaches a server whose CA it is given, and
// on Windows is refused once the server's own certificate is in the user's Disallowed
// store, although its CA stays trusted.
#include "internal/netio/curl_system_trust.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testsupport/https_service_double.h"
#include "testsupport/tls_test_server.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace velora::tlsroots {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// GET base_url + "/hello", trusting what the system trusts and the test CA's file.
CURLcode Get(const testsupport::HttpsServiceDouble& service, const std::string& ca_file, std::string* body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  const std::string url = service.base_url() + "/hello";
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, body);
  UseSystemTrust(c.get());
  curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca_file.c_str());
  return curl_easy_perform(c.get());
}

class CurlSystemTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Handle("GET", "/hello", [](const testsupport::HttpsRequest&) {
      testsupport::HttpsReply reply;
      reply.body = "hello";
      return reply;
    });
  }
  void TearDown() override { service_.Stop(); }

  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_{pki_};
};

TEST_F(CurlSystemTrust, AServerOfATrustedCAIsReached) {
  std::string body;
  EXPECT_EQ(Get(service_, pki_.ca_file(), &body), CURLE_OK);
  EXPECT_EQ(body, "hello");
}

#ifdef _WIN32
// The server's own certificate (DER) from its PEM file.
std::string ServerCertificateDer(const std::string& pem_file) {
  std::string der;
  FILE* f = std::fopen(pem_file.c_str(), "rb");
  if (f == nullptr) return der;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return der;
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

TEST_F(CurlSystemTrust, AServerCertificateInTheDisallowedStoreIsRefused) {
  const std::string der = ServerCertificateDer(pki_.server_cert_file());
  ASSERT_FALSE(der.empty());
  HCERTSTORE user = CertOpenSystemStoreW(0, L"Disallowed");
  ASSERT_TRUE(user);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(user, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &added));
  CertControlStore(user, 0, CERT_STORE_CTRL_COMMIT, nullptr);  // Wine writes a store's changes on close
  std::string body;
  const CURLcode barred = Get(service_, pki_.ca_file(), &body);
  EXPECT_TRUE(CertDeleteCertificateFromStore(added));  // frees the context too
  CertControlStore(user, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(user, 0);
  EXPECT_EQ(barred, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(body.empty());

  // Out of the store again: the same server is reached.
  EXPECT_EQ(Get(service_, pki_.ca_file(), &body), CURLE_OK);
  EXPECT_EQ(body, "hello");
}
#endif

}  // namespace
}  // namespace velora::tlsroots
