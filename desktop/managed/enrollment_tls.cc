/*
 * Builds the TLS settings from an optional CA file: an empty name gives no extra roots, otherwise
 * the file is read whole and its PEM blocks become DER strings. A file that cannot be used is an
 * error, so a wrong path does not fall back to the system's roots unnoticed.
 */
#include "desktop/managed/enrollment_tls.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

// A CA bundle is a few hundred kilobytes at most; a larger file is no CA file.
constexpr size_t kCaFileLimit = 4 << 20;

}  // namespace

std::vector<std::string> pemCertificates(const std::string& pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  for (;;) {
    // A failed read ends the loop; the end of the data shows up the same way.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

Result<EnrollmentTlsSettings> enrollmentTLS(const std::string& caFile) {
  EnrollmentTlsSettings settings;
  if (caFile.empty()) return settings;
  std::ifstream in(PathFromUtf8(caFile), std::ios::binary);
  if (!in) return Error::New("cannot read the CA certificate file");
  std::string pem;
  // One byte beyond the limit: a file of exactly 4194304 bytes passes, while a count of 4194305
  // reveals a larger one.
  pem.resize(kCaFileLimit + 1);
  in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) > kCaFileLimit) {
    return Error::New("cannot read the CA certificate file");
  }
  pem.resize(static_cast<size_t>(in.gcount()));
  settings.extraRoots = pemCertificates(pem);
  if (settings.extraRoots.empty()) return Error::New("CA certificate file contains no valid certificates");
  return settings;
}

}  // namespace velora
