/*
 * Enrolls a device with a one-time token and writes the client configuration it will connect with.
 * Everything that can fail locally comes first: options, endpoint, TLS settings, token and the
 * reservation of the output file. Only then is the token sent, since a failure after that point
 * may have used it up. The answer is written to the reserved file, which is removed again unless
 * every later step succeeds. The token and label checks here also serve the invitation decoder.
 */
#include "desktop/managed/enrollment.h"

#include <filesystem>
#include <optional>

#include "desktop/foundation/config.h"
#include "desktop/foundation/config_json.h"
#include "desktop/foundation/os/private_files.h"
#include "desktop/managed/enrollment_client.h"
#include "desktop/managed/enrollment_endpoint.h"
#include "desktop/managed/enrollment_tls.h"
#include "desktop/managed/reserved_output.h"
#include "desktop/managed/token_file.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

// Starts with a semicolon because WithAdvice appends it directly to an error text.
constexpr const char* kTokenAdvice =
    "; token may have been consumed: do not replay it; ask an administrator to inspect the device and rotate its "
    "credentials or revoke it";

Error WithAdvice(const std::string& text) { return Error::New(text + kTokenAdvice); }

bool ValidServer(const std::string& host, int64_t port) {
  if (host.find_first_of("/\t\r\n ") != std::string::npos) return false;
  // A colon is accepted only as part of an IPv6 address, so vpn.example.com:443 is refused while
  // 2001:db8::1 passes. An address with a zone is refused too.
  if (host.find(':') != std::string::npos) {
    std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(host);
    if (!ip || !ip->zone.empty()) return false;
  }
  return port >= 1 && port <= 65535;
}

Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), ec);
  if (ec) return Error::New(ec.message());
  return PathToUtf8(absolute);
}

// The configuration an enrolled device connects with.
Config EnrolledConfig(const EnrollmentResponse& response, const enrollmentOptions& options, const std::string& caCert) {
  Config config = DefaultConfig();
  config.DeviceID = response.device.ID;
  config.AccountID = response.device.AccountID;
  config.ServerHost = options.Host;
  config.ServerPort = options.Port;
  config.Username = response.credentials.Username;
  config.Password = response.credentials.Password;
  config.LocalIP = response.device.FixedIP;
  config.CACertFile = caCert;
  config.VerifyCert = true;
  // An enrolled device neither takes over the default route nor connects by itself, whatever the
  // defaults say.
  config.SetDefaultRoute = false;
  config.AutoConnect = false;
  // Both the caller's option and the role in the server's answer are needed; a device with another
  // role gets no route synchronisation even when it was asked for.
  if (options.RouteSync && response.device.Role == "client") {
    config.RouteSync.Enabled = true;
    config.RouteSync.ControlURL = options.ControlURL;
    config.RouteSync.StateFile.clear();
  }
  return config;
}

// The output file from its reservation on: closed on every exit, and removed unless
// the enrollment completed, as long as the path still names the file created.
class ReservedOutput {
 public:
  ReservedOutput(PrivateFile file, std::string path, FileIdentity identity)
      : file_(std::move(file)), path_(std::move(path)), identity_(identity) {}
  // Closing comes first because on Windows an open handle can block the removal. After a success
  // the file has been closed before, so PrivateFile must accept a second Close.
  ~ReservedOutput() {
    file_.Close();
    if (!kept_) removeReservedFileIfSame(path_, identity_);
  }
  // A copy would run the destructor's removal a second time for the same path.
  ReservedOutput(const ReservedOutput&) = delete;
  ReservedOutput& operator=(const ReservedOutput&) = delete;

  const PrivateFile& file() const { return file_; }
  void Close() { file_.Close(); }
  bool StillSame() const {
    // A path that can no longer be inspected counts as changed.
    Result<FileIdentity> now = pathFileIdentity(path_);
    return now.ok() && *now == identity_;
  }
  void Keep() { kept_ = true; }

 private:
  PrivateFile file_;
  std::string path_;
  FileIdentity identity_;
  bool kept_ = false;
};

}  // namespace

bool enrollmentLabelValid(const std::string& value) {
  return value == TrimSpace(value) && !value.empty() && value.size() <= 128 && !hasControlCharacter(value);
}

bool hasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F in UTF-8. U+0085 (C2 85) is
    // therefore found, while the no-break space (C2 A0) is not a control character.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Result<std::string> enrollmentTokenFrom(std::string_view raw) {
  // The limit applies before trimming, so surrounding white space counts: a token of exactly the
  // limit followed by a line break is refused.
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
    // A short token makes read() set the end and fail flags, which is normal here; only bad()
    // means an input error. gcount() then cuts the buffer to the bytes that arrived.
    if (reader->bad()) return Error::New("cannot read enrollment token or token exceeds size limit");
    raw.resize(static_cast<size_t>(reader->gcount()));
  } else {
    Result<std::string> file = readTokenFile(path, kEnrollmentTokenLimit);
    if (!file.ok()) return file.error();
    raw = std::move(*file);
  }
  return enrollmentTokenFrom(raw);
}

Result<EnrollmentOutcome> enrollDevice(const Ctx& ctx, std::istream* token, const enrollmentOptions& options) {
  return enrollDeviceWith(ctx, token, options, EnrollmentControl{});
}

Result<EnrollmentOutcome> enrollDeviceWith(const Ctx& ctx, std::istream* tokenReader, const enrollmentOptions& options,
                                           const EnrollmentControl& control) {
  if (options.ControlURL.empty() || options.Account.empty() || options.Name.empty() || options.TokenFile.empty() ||
      options.Output.empty() || options.Host.empty()) {
    return Error::New("control-url, account, name, token-file, output and host are required");
  }
  if (!enrollmentLabelValid(options.Account) || !enrollmentLabelValid(options.Name)) {
    return Error::New("account and name must be nonblank values of at most 128 bytes without line breaks");
  }
  if (!ValidServer(options.Host, options.Port)) {
    return Error::New("host must be a host name or IP without a scheme or port; port must be 1-65535");
  }
  Result<std::string> endpoint = enrollmentEndpoint(options.ControlURL);
  if (!endpoint.ok()) return endpoint.error();
  // Tests the prefix of the resolved endpoint, and does so before the token is read.
  if (options.RouteSync && endpoint->rfind("https://", 0) != 0) {
    return Error::New("route-sync requires an HTTPS control-url");
  }
  std::string caCert;
  if (!options.CACert.empty()) {
    Result<std::string> absolute = AbsolutePath(options.CACert);
    if (!absolute.ok()) return Error::New("cannot resolve CA certificate path");
    caCert = *absolute;
  }
  // The TLS settings are built before the token is read, so a bad CA file is reported without
  // consuming the token input.
  Result<EnrollmentTlsSettings> tls = enrollmentTLS(caCert);
  if (!tls.ok()) return tls.error();
  Result<std::string> token = readEnrollmentToken(options.TokenFile, tokenReader);
  if (!token.ok()) return token.error();

  Result<std::string> output = AbsolutePath(options.Output);
  if (!output.ok()) return Error::New("cannot resolve output path");
  // The file is reserved before the request, so that an existing file or an unwritable folder
  // shows up while the token is still unused.
  Result<PrivateFile> created = advancedCreatePrivateFile(*output);
  if (!created.ok()) {
    return Error::New("cannot reserve output file: it must not exist and its parent directory must already be writable");
  }
  Result<FileIdentity> identity = openFileIdentity(*created);
  if (!identity.ok()) {
    // No ReservedOutput exists yet, so the file is closed and removed by hand on this path.
    created->Close();
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(*output), ec);
    return Error::New("cannot inspect reserved output file");
  }
  ReservedOutput reserved(std::move(*created), *output, *identity);
  // From here on a plain return is enough: the destructor of `reserved` closes and removes the
  // file.
  if (advancedMakePrivateFile(reserved.file())) return Error::New("cannot set private permissions on output file");

  EnrollmentResponse response;
  if (Error err = control.Enroll(ctx, *endpoint, *tls, options.Account, options.Name, options.ClientOnly,
                                 kEnrollmentClientVersion, *token, &response)) {
    // This error type means the request never went out, so the token is still good and the advice
    // would mislead. Any other failure leaves that open and carries the advice.
    if (err.As<EnrollmentNotSent>()) return err;
    return WithAdvice(err.message());
  }
  std::string bytes;
  // Encoding reports failure by exception, which is turned into an error here because the device
  // is registered by now and the caller needs the advice.
  try {
    bytes = MarshalConfigFile(EnrolledConfig(response, options, caCert));
  } catch (const std::exception&) {
    return WithAdvice("device registered but cannot encode client configuration");
  }
  if (writeReservedFile(reserved.file(), bytes)) {
    return WithAdvice("device registered but cannot write client configuration");
  }
  // Synced before success is reported, because these credentials came in exchange for a one-time
  // token.
  if (syncReservedFile(reserved.file())) return WithAdvice("device registered but cannot sync client configuration");
  reserved.Close();
  // The writes went through the open handle, so they would succeed even if the path had been
  // renamed or replaced meanwhile. This confirms that the reported path names the file that was
  // written.
  if (!reserved.StillSame()) return WithAdvice("device registered but reserved output path changed");
  // Must stay the last step: an earlier call would leave a file behind when a later check fails.
  reserved.Keep();
  return EnrollmentOutcome{response.device.ID, response.device.FixedIP, *output, response.device.Role};
}

}  // namespace velora
