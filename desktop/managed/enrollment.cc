#include "desktop/managed/enrollment.h"

#include "desktop/managed/token_file.h"
#include "internal/runtime/strings.h"

namespace velora {

const Error errEnrollmentUnavailable = Error::New("device enrollment is not available yet");

Result<std::string> enrollmentTokenFrom(std::string_view raw) {
  if (raw.size() > kEnrollmentTokenLimit) {
    return Error::New("cannot read enrollment token or token exceeds size limit");
  }
  std::string_view token = TrimSpace(raw);
  if (token.empty()) return Error::New("enrollment token is empty");
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return Error::New("enrollment token must be one printable ASCII value without whitespace");
  }
  return std::string(token);
}

Result<std::string> readEnrollmentToken(const std::string& path, std::istream* reader) {
  std::string raw;
  if (path == "-") {
    if (reader == nullptr) return Error::New("enrollment token input is unavailable");
    // One byte past the limit tells an over-long token from one that fits exactly.
    raw.resize(kEnrollmentTokenLimit + 1);
    reader->read(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (reader->bad()) return Error::New("cannot read enrollment token or token exceeds size limit");
    raw.resize(static_cast<size_t>(reader->gcount()));
  } else {
    Result<std::string> file = readTokenFile(path, kEnrollmentTokenLimit);
    if (!file.ok()) return file.error();
    raw = std::move(*file);
  }
  return enrollmentTokenFrom(raw);
}

Result<EnrollmentOutcome> enrollDevice(const Ctx&, std::istream*, const enrollmentOptions&) {
  return errEnrollmentUnavailable;
}

}  // namespace velora
