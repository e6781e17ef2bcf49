/*
 * Turns the text of one YAML scalar and its tag into a JSON value. ResolveScalar looks at the tag
 * first: quoted and !!str text stays a string, and the other known tags demand a fitting text.
 * Everything else goes to Plain, which tries null, boolean, integer and float in that order and
 * falls back to the unchanged text. The number parsers check the whole text themselves and return
 * nothing on a mismatch, which is what lets the next reading be tried. No state is kept between
 * calls.
 */
#include "internal/configdocument/yaml_scalars.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace velora::configdocument {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (s == o) return true;
  }
  return false;
}

// Only these exact spellings count. The empty text is among them, so a key without a value becomes
// null.
bool IsNull(std::string_view s) { return IsOneOf(s, {"", "~", "null", "Null", "NULL"}); }

// Mixed case such as "yES" and the single letter "y" match neither list and stay strings.
std::optional<bool> ParseBool(std::string_view s) {
  if (IsOneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (IsOneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

// Drops underscores wherever they stand: "1_000" becomes "1000", and "_" becomes empty, which both
// number parsers refuse.
std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base in use, so the digit check in ParseInt refuses the character.
  return 99;
}

// Integers: [-+]? then 0x hex, 0o or leading-0 octal, 0b binary, or decimal.
std::optional<Json> ParseInt(std::string_view raw) {
  std::string s = WithoutUnderscores(raw);
  std::string_view digits = s;
  bool negative = false;
  // The sign comes off before the base prefix is looked for, so "-0x1F" reads as -31.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it. A bare "0x" drops to the leading-0 case, where
  // "x" is no octal digit, and so ends up as a string.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    // "017" is 1 * 8 + 7 = 15. "08" is refused because 8 is no octal digit, and Plain then reads
    // it as the float 8.0. A lone "0" stays decimal.
    base = 8;
    digits.remove_prefix(1);
  }
  // Reached by an empty text or a bare sign.
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // Tests whether magnitude * base + d still fits before computing it. After
    // 1844674407370955161, a decimal 5 fits exactly and gives the uint64_t maximum, while a 6
    // lowers the quotient to 1844674407370955160 and sets overflow.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (overflow) return std::nullopt;  // becomes a float or a string
  if (!negative) {
    // Values that fit are stored as signed; only those above the int64_t maximum become unsigned
    // JSON numbers. ResolveScalar relies on this split when it converts to double.
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Json(static_cast<int64_t>(magnitude));
    }
    return Json(magnitude);
  }
  if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    // A magnitude of 2^63 is a valid negative value but does not fit int64_t before negation, so
    // the minimum is returned directly.
    return Json(magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                    ? std::numeric_limits<int64_t>::min()
                    : -static_cast<int64_t>(magnitude));
  }
  // Below the int64_t minimum there is no integer type left; Plain goes on to read such a text as
  // a float.
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf and .nan forms.
std::optional<Json> ParseFloat(std::string_view raw) {
  std::string s = WithoutUnderscores(raw);
  std::string_view v = s;
  std::string_view unsigned_part = v;
  if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
  if (IsOneOf(unsigned_part, {".inf", ".Inf", ".INF"})) {
    return Json(v[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, so "-.nan" is not a float, unlike "-.inf".
  if (IsOneOf(v, {".nan", ".NaN", ".NAN"})) return Json(std::numeric_limits<double>::quiet_NaN());
  // The form is checked by hand because strtod alone would also take "inf", hexadecimal floats and
  // a number followed by other text.
  size_t i = 0;
  std::string_view t = unsigned_part;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++frac_digits;
    // "1." and ".5" pass, a lone "." does not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // "1.2.3" stops at the second dot and is refused, so addresses and versions stay strings.
  if (i != t.size()) return std::nullopt;
  errno = 0;
  // Parses s rather than the view because strtod needs a terminated string; s still carries the
  // sign.
  double value = std::strtod(s.c_str(), nullptr);
  return Json(value);
}

// Integer comes before float because the float form also matches plain digits: "17" would
// otherwise become 17.0.
Json Plain(std::string_view text) {
  if (IsNull(text)) return Json(nullptr);
  if (auto b = ParseBool(text)) return Json(*b);
  if (auto i = ParseInt(text)) return *i;
  if (auto f = ParseFloat(text)) return *f;
  return Json(std::string(text));
}

}  // namespace

std::optional<nlohmann::ordered_json> ResolveScalar(std::string_view text, std::string_view tag) {
  if (tag == "!") return Json(std::string(text));
  if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
    std::string_view kind = tag.substr(kTagPrefix.size());
    if (kind == "str") return Json(std::string(text));
    if (kind == "null") return IsNull(text) ? std::optional<Json>(Json(nullptr)) : std::nullopt;
    if (kind == "bool") {
      auto b = ParseBool(text);
      return b ? std::optional<Json>(Json(*b)) : std::nullopt;
    }
    if (kind == "int") return ParseInt(text);
    if (kind == "float") {
      // A decimal text is already a float here; the integer reading below serves prefixed forms,
      // so "0x1F" gives 31.0.
      if (auto f = ParseFloat(text)) return f;
      if (auto i = ParseInt(text)) return Json(i->is_number_unsigned() ? static_cast<double>(i->get<uint64_t>())
                                                                     : static_cast<double>(i->get<int64_t>()));
      return std::nullopt;
    }
  }
  // Tags that match none of the kinds above are resolved as if the scalar had no tag.
  return Plain(text);
}

}  // namespace velora::configdocument
