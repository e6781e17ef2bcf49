// The wire of the Windows route worker: one hidden PowerShell process per Apply that
// runs pre-authorised encoded commands, one JSON request line in and one JSON response
// line out. These are the pure parts shared by the runner and its tests: the capability
// key of a command, the request line, the strict response decoder and the bounded
// collector of the worker's standard error. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/foundation/os/process.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr std::string_view kRouteSyncWorkerReady = R"({"id":0,"ok":true,"output":"","error":""})";
inline constexpr uint64_t kRouteSyncWorkerMaxRequests = 2048;
inline constexpr size_t kRouteSyncWorkerMaxScript = 65536;
inline constexpr size_t kRouteSyncWorkerMaxLine = 16777216;
inline constexpr size_t kRouteSyncWorkerMaxError = 65536;
inline constexpr size_t kRouteSyncWorkerMaxStderr = 65536;

// Strict standard Base64 with padding; nullopt for anything that does not re-encode to
// exactly the same text.
std::optional<std::string> routeSyncBase64Decode(std::string_view text);
std::string routeSyncBase64Encode(std::string_view bytes);

// The payload of an internal encoded PowerShell command: Windows PowerShell by its full
// system path (`powershell_path`), no input, exactly "-NoLogo", "-NoProfile",
// "-NonInteractive", "-EncodedCommand" and a canonical Base64 payload of 1 to 65,536
// bytes of UTF-16LE. The payload is the command's capability key.
Result<std::string> routeSyncWorkerEncodedCommand(const gatewayCommand& command, const std::string& powershell_path);

// {"id":<id>,"script":"<payload>"} followed by a line feed.
std::string routeSyncWorkerRequestLine(uint64_t id, const std::string& payload);

// The output of one response line (a trailing carriage return already dropped) for the
// request `id`; a command that failed in the worker is "Windows route command: %s".
Result<std::string> routeSyncWorkerDecodeFrame(std::string_view line, uint64_t id);

// The worker's standard error: keeps at most 65,536 bytes, notes what was cut off, never
// refuses bytes (so the worker never blocks on it).
class routeSyncWorkerBoundedError {
 public:
  size_t Write(std::string_view bytes);
  bool empty() const { return data_.empty() && !truncated_; }
  const std::string& data() const { return data_; }
  bool truncated() const { return truncated_; }

 private:
  std::string data_;
  bool truncated_ = false;
};

}  // namespace velora
