/*
 * Turns a boot identifier from either of two sources, a Windows kernel record or the Linux boot_id
 * text, into the same prefixed lower-case GUID. The Windows path runs the caller's query, checks
 * its answer and formats the bytes; the Linux path trims, lower-cases and checks text that already
 * has the form. Both refuse an all-zero identifier, which could not tell one boot from another.
 */
#include "desktop/foundation/os/boot_id.h"

#include <cctype>

#include "internal/runtime/format.h"

namespace velora {

std::string FormatBootGuid(const std::array<uint8_t, 16>& id) {
  // Low byte first: 33 22 11 00 becomes 0x00112233 and prints as "00112233". The casts keep the
  // shift by 24 out of signed int.
  uint32_t data1 = static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
                   static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24;
  uint16_t data2 = static_cast<uint16_t>(id[4] | id[5] << 8);
  uint16_t data3 = static_cast<uint16_t>(id[6] | id[7] << 8);
  std::string text = Sprintf("%08x-%04x-%04x-", data1, data2, data3);
  for (int i = 8; i < 16; ++i) {
    if (i == 10) text += '-';
    text += Sprintf("%02x", id[i]);
  }
  return text;
}

Result<std::string> windowsBootIDFromQuery(const Ctx& ctx, const BootEnvironmentQuery& query) {
  if (Error err = ctx->Err()) return err;
  windowsBootEnvironmentInformation record;
  uint32_t length = 0;
  Error query_err = query(&record, &length);
  // Comes before query_err is looked at, so a context that ended during the query is reported as
  // such whatever the query answered.
  if (Error err = ctx->Err()) return err;
  if (query_err) return Errorf("Windows boot session identity: %w", query_err);
  if (length != sizeof(record)) return Error::New("Windows boot session identity has an unsupported response size");
  bool all_zero = true;
  for (uint8_t b : record.BootIdentifier) all_zero = all_zero && b == 0;
  if (all_zero) return Error::New("Windows boot session identity is unavailable");
  return std::string(kBootIDPrefix) + FormatBootGuid(record.BootIdentifier);
}

Result<std::string> linuxBootIDFromText(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string id = text.substr(begin, end - begin);
  bool valid = id.size() == 36;
  for (size_t i = 0; valid && i < id.size(); ++i) {
    // Dashes of the 8-4-4-4-12 grouping fall at 8, 13, 18 and 23.
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
    valid = dash_position ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    id[i] = c;
  }
  if (!valid) return Error::New("Linux boot session identity has an unexpected form");
  if (id == "00000000-0000-0000-0000-000000000000") return Error::New("Linux boot session identity is unavailable");
  return std::string(kBootIDPrefix) + id;
}

}  // namespace velora
