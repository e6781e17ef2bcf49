/*
 * Builds PowerShell commands and runs commands under a time limit. A script gets the prelude, is
 * turned into UTF-16LE and Base64, and becomes the last argument of a gatewayCommand; text placed
 * inside a script goes through powerShellQuote first. gatewayExecRunner::Run executes any such
 * command and rewrites a failure through commandFailure.
 */
#include "desktop/foundation/os/gateway_runner.h"

#include <openssl/evp.h>

#include "desktop/foundation/os/system_programs.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"
#include "internal/runtime/strings.h"

namespace velora {
std::string encodePowerShellCommand(const std::string& script) {
  std::u16string text = Utf8ToUtf16(std::string(kGatewayPowerShellPrelude) + script);
  std::string bytes;
  bytes.reserve(text.size() * 2);
  // Each UTF-16 unit goes out low byte first whatever the host's byte order: U+4EE5 becomes E5 4E.
  // Surrogate pairs are simply two units.
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xff);
    bytes += static_cast<char>(c >> 8);
  }
  // EVP_EncodeBlock also writes a terminating NUL, hence the + 1: 4 input bytes need 4 * 2 + 1 =
  // 9, and the resize to n = 8 drops it.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(n));
  return encoded;
}

gatewayCommand gatewayPowerShell(const std::string& system_dir, const std::string& script) {
  return gatewayCommand{windowsPowerShellPath(system_dir),
                        {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encodePowerShellCommand(script)},
                        ""};
}

gatewayCommand gatewayPowerShell(const std::string& script) {
  return gatewayPowerShell(windowsSystemDirectory(), script);
}

std::string powerShellQuote(const std::string& text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    if (c == '\'') {
      out += c;
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // `out` already holds E2, so the two remaining bytes finish the first copy and the whole
      // sequence adds the second; i then skips the bytes just handled.
      std::string quote = text.substr(i, 3);
      out += quote.substr(1);
      out += quote;
      i += 2;
    }
  }
  out += "'";
  return out;
}

std::optional<int> processExitCode(const Error& err) {
  if (const ProcessExitCode* exit = err.As<ProcessExitCode>()) return exit->code;
  return std::nullopt;
}

Error commandFailure(const gatewayCommand& command, const Error& cause, const std::string& output) {
  std::string args = "[";
  for (size_t i = 0; i < command.Args.size(); ++i) {
    if (i > 0) args += ' ';
    args += command.Args[i];
  }
  args += "]";
  // Arguments are joined without quoting, so {"a", "b c"} shows as [a b c]: text for a reader, not
  // for running again.
  return Errorf("%s %s: %w (%s)", command.Program, args, cause, TrimmedString(output));
}

CommandOutput gatewayExecRunner::Run(const Ctx& ctx, const gatewayCommand& command) {
  Ctx limited = Context::WithTimeout(ctx, kGatewayCommandTimeout);
  CommandOutput result = runProcess(limited, command);
  // Ends the derived context only once the result is in hand; the caller's context is left alone.
  limited->Cancel();
  if (result.error) result.error = commandFailure(command, result.error, result.output);
  return result;
}

}  // namespace velora
