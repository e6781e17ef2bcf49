#include "desktop/cli/exit_password.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "desktop/cli/terminal.h"
#include "internal/runtime/utf8.h"
#include "internal/vpncore/secure_bytes.h"
#include "ternwick/exit/codes.h"

namespace velora::cli {
namespace {

constexpr size_t kMaxPassword = 1024;
constexpr size_t kConsoleLineBuffer = 2048;
// A password, a two-byte line end and one byte that shows an overflow.
constexpr size_t kMaxStdinRead = kMaxPassword + 3;

Error invalidOptions() { return ternwick::exit::CodeError(ternwick::exit::kInvalidOptions); }

// Overwrites the buffer on every way out of the reader that filled it.
class WipedBuffer {
 public:
  explicit WipedBuffer(size_t capacity) : bytes_(capacity, 0) {}
  ~WipedBuffer() { vpncore::Wipe(std::span<uint8_t>(bytes_)); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  uint8_t* data() { return bytes_.data(); }
  size_t capacity() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads one byte past the stdio buffer; EOF at the end of input or on an error.
int readByte(std::FILE* input) {
  uint8_t byte = 0;
  return ReadInputBytes(input, &byte, 1) == 1 ? byte : EOF;
}

// The account service takes the password as JSON text: bytes that are no UTF-8 are
// refused here rather than sent altered.
Result<std::string> utf8Password(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (!ValidUtf8(text)) return invalidOptions();
  return std::string(text);
}

Result<std::string> consoleLine(std::FILE* input) {
  WipedBuffer line(kConsoleLineBuffer);
  size_t size = 0;
  for (;;) {
    if (size == line.capacity()) return invalidOptions();
    const int ch = readByte(input);
    if (ch == EOF) return invalidOptions();
    line.data()[size++] = static_cast<uint8_t>(ch);
    if (ch == '\n') break;
  }
  while (size > 0 && (line.data()[size - 1] == '\n' || line.data()[size - 1] == '\r')) --size;
  if (size == 0 || size > kMaxPassword) return invalidOptions();
  return utf8Password(line.data(), size);
}

}  // namespace

Result<std::string> readNetworkExitPassword(std::FILE* input) {
  if (!DisableInputEcho(input)) return invalidOptions();
  Result<std::string> password = consoleLine(input);
  RestoreInputEcho();
  return password;
}

Result<std::string> readExitPasswordStdin(std::FILE* input) {
  WipedBuffer read(kMaxStdinRead);
  size_t size = 0;
  while (size < read.capacity()) {
    const long got = ReadInputBytes(input, read.data() + size, read.capacity() - size);
    if (got < 0) return invalidOptions();
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  if (size > 0 && read.data()[size - 1] == '\n') --size;
  if (size > 0 && read.data()[size - 1] == '\r') --size;
  if (size == 0 || size > kMaxPassword) return invalidOptions();
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = read.data()[i];
    if (b == '\r' || b == '\n' || b == 0) return invalidOptions();
  }
  return utf8Password(read.data(), size);
}

}  // namespace velora::cli
