// Device enrollment as the front ends call it.
//
// The token rule (readEnrollmentToken) is shared by the invitation decoder and by
// enrollment. enrollDevice checks its options, reserves the output file as a new
// private file, sends the one enrollment request and writes the device's configuration
// into the reserved file; after any failure the reserved file is gone. Neither the
// token nor the device password ever reaches an error text or a log.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "desktop/managed/device_invitation.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kEnrollmentTokenLimit = 4096;

// Whether `text` (UTF-8) holds a C0 or C1 control character (U+0000-U+001F,
// U+007F-U+009F).
bool hasControlCharacter(std::string_view text);

// An account or device name: non-empty, at most 128 bytes, no surrounding white space,
// no control character.
bool enrollmentLabelValid(const std::string& value);

// The token in `raw` (at most 4096 bytes, trimmed, one printable ASCII value without
// white space), or the rule's error.
Result<std::string> enrollmentTokenFrom(std::string_view raw);
// The token from `reader` when `path` is "-", else from the regular file at `path`.
Result<std::string> readEnrollmentToken(const std::string& path, std::istream* reader);

struct enrollmentOptions {
  std::string ControlURL;
  std::string Account;
  std::string Name;
  std::string TokenFile;  // a path, or "-" for the supplied reader
  std::string Output;
  std::string Host;
  int64_t Port = 0;
  std::string CACert;
  bool RouteSync = false;
  bool ClientOnly = false;
};

struct EnrollmentOutcome {
  std::string deviceID;
  std::string fixedIP;
  std::string configPath;  // absolute path of the written private configuration
  std::string role;
};

using EnrollDeviceFunc =
    std::function<Result<EnrollmentOutcome>(const Ctx& ctx, std::istream* token, const enrollmentOptions& options)>;

class EnrollmentControl;

Result<EnrollmentOutcome> enrollDevice(const Ctx& ctx, std::istream* token, const enrollmentOptions& options);
// The same with a given enrollment client (its time limit).
Result<EnrollmentOutcome> enrollDeviceWith(const Ctx& ctx, std::istream* token, const enrollmentOptions& options,
                                           const EnrollmentControl& control);

}  // namespace velora
