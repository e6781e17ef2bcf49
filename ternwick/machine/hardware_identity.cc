/*
 * Reduces what a machine reports about itself to one fixed-form identity. Create reads the
 * sources, chooseIdentitySource walks them in a fixed order of preference and returns a tagged
 * text, and hardwareIdentityOf hashes that text. Values are normalised before they are judged and
 * again before hashing, so case and spacing do not affect the result. The order, the tags and the
 * normalisation all feed the digest: changing one of them can give the same machine a different
 * identity.
 */
#include "ternwick/machine/hardware_identity.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::machine {
namespace {

bool parsesAsGUID(const std::string& s) {
  std::string t = s;
  // Braces go only as a pair: 38 characters less 2 leave the 36 in which the dash positions below
  // are counted.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string normaliseIdentityValue(const std::string& value) {
  std::istringstream words(value);
  std::string word, out;
  // Extraction with >> skips every run of white space, a trailing newline included, so " board  9x
  // " ends as "BOARD 9X".
  while (words >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool plausibleSerial(const std::string& s) {
  if (s.size() < 4) return false;
  size_t alnum = 0;
  bool onlyZeroF = true;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) continue;
    ++alnum;
    if (c != '0' && c != 'F' && c != 'f') onlyZeroF = false;
  }
  // Separators do not count: "--A1" is long enough but has only two usable characters. "0000" has
  // four and falls to the zero/F test.
  if (alnum < 4 || onlyZeroF) return false;
  const std::string l = lower(s);
  // These are refused only as the whole value, while the fragments in the next loop are refused
  // anywhere in it.
  for (const char* exact : {"none", "unknown", "default string", "system serial number"}) {
    if (l == exact) return false;
  }
  for (const char* part : {"to be filled", "o.e.m", "not applicable"}) {
    if (l.find(part) != std::string::npos) return false;
  }
  return true;
}

std::string chooseIdentitySource(const IdentitySources& sources) {
  for (const std::string& raw : sources.productUUIDs) {
    const std::string v = normaliseIdentityValue(raw);
    if (!parsesAsGUID(v)) continue;
    const std::string bare = lower(v);
    // Dashes and braces are in the set too, so npos means that no digit other than 0 (or f, below)
    // occurs.
    if (bare.find_first_not_of("0-{}") == std::string::npos) continue;
    if (bare.find_first_not_of("f-{}") == std::string::npos) continue;
    return "smbios-uuid:" + v;
  }
  const std::pair<const char*, const std::vector<std::string>*> serials[] = {
      {"baseboard", &sources.boardSerials}, {"bios", &sources.systemSerials}, {"disk", &sources.diskSerials}};
  for (const auto& [tag, list] : serials) {
    std::vector<std::string> good;
    for (const std::string& raw : *list) {
      const std::string v = normaliseIdentityValue(raw);
      if (plausibleSerial(v)) good.push_back(v);
    }
    // Taking the smallest in byte order makes the choice independent of the order in which devices
    // were listed.
    if (!good.empty()) return std::string(tag) + ":" + *std::min_element(good.begin(), good.end());
  }
  for (const std::string& raw : sources.machineIDs) {
    const std::string v = normaliseIdentityValue(raw);
    if (plausibleSerial(v)) return "machine-guid:" + v;
  }
  return "";
}

std::string hardwareIdentityOf(const std::string& source) {
  // The tag is upper-cased as well, so "disk:WD-111" is hashed as "DISK:WD-111".
  std::string input = normaliseIdentityValue(source);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::fill(input.begin(), input.end(), '\0');
  static const char* hex = "0123456789abcdef";
  std::string out = kHardwareIdentityPrefix;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool validHardwareIdentity(const std::string& text) {
  const size_t prefix = std::strlen(kHardwareIdentityPrefix);
  // The exact length is 18 prefix characters plus 64 digits, 82 in all; checking it first also
  // keeps the offset below inside the text.
  if (text.size() != kHardwareIdentityLength || text.compare(0, prefix, kHardwareIdentityPrefix) != 0) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Result<std::string> Create(const Ctx& ctx) {
  if (ctx->Err()) return exitcodes::kIdentityRequired;
  const std::string source = chooseIdentitySource(readIdentitySources());
  if (source.empty()) return exitcodes::kIdentityRequired;
  return hardwareIdentityOf(source);
}

}  // namespace velora::ternwick::machine
