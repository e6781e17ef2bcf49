/*
 * Renders printf-style text in one pass over the format. FormatArgs copies literal runs, collects
 * flags, width and precision into a Spec, and hands each single-byte verb and the next argument to
 * FormatOne. That chooses a body by argument kind, with the integer, float, hex and quoting
 * helpers, and Pad fits it to the width. Faulty calls are reported inside the output text, so
 * callers get a string back and no error code. No state outlives a call; the argument index moves
 * forward only, and arguments left over are listed at the end.
 */
#include "internal/runtime/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace velora {
namespace {

// The options of one directive. For width and precision, -1 means not given, which differs from 0:
// "%f" of 2.5 prints 2.500000 but "%.0f" prints 2. FormatArgs caps both at 1000000.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

// Continuation bytes (10xxxxxx) are skipped, so valid UTF-8 is measured in code points: two
// three-byte characters count as 2, not 6.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads `body` to the width; zero padding goes after a leading sign or "0x".
void Pad(std::string& out, const std::string& body, const Spec& spec, bool numeric) {
  size_t len = RuneCount(body);
  // The width is a minimum, so a longer body is written uncut. Testing for a negative width first
  // matters: cast to size_t, -1 would become a huge fill.
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - len;
  // Left alignment is tested before zero padding, since zeros after a number would change its
  // value.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // With "%06d", -42 has a fill of 3 and a prefix of 1, which gives "-00042". With "%#08x", 255
    // has the body "0xff" and becomes "0x0000ff".
    size_t prefix = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) prefix = 1;
    if (body.size() >= prefix + 2 && body[prefix] == '0' &&
        (body[prefix + 1] == 'x' || body[prefix + 1] == 'X')) {
      prefix += 2;
    }
    out.append(body, 0, prefix);
    out.append(fill, '0');
    out.append(body, prefix, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Appends one code point as one to four bytes; 0x4E2D becomes E4 B8 AD. Surrogates and values
// above 0x10FFFF have no valid encoding and are written as U+FFFD.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the rune or -1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // The index is not checked here, so callers must make sure that i < s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0 is one byte, 110 two, 1110 three, 11110
  // four. A continuation byte in lead position gives 0.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Failures report a length of 1, so callers move on by one byte and decode the byte after it
  // afresh, even if a sequence broke off midway.
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return -1;
  }
  uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      *len = 1;
      return -1;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Smallest value allowed for each length, indexed by n. It rejects overlong forms: C0 80 decodes
  // to 0, which is below the two-byte minimum of 0x80.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *len = 1;
    return -1;
  }
  *len = static_cast<size_t>(n);
  return static_cast<int32_t>(r);
}

// Control codes are the ranges up to 0x1F and from 0x7F to 0x9F. GoQuote copies other code points
// unchanged, apart from the double quote and the backslash.
bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  return true;
}

// Takes the magnitude apart from the sign, so the most negative int64_t fits: its magnitude, 2^63,
// is too large for int64_t but not for uint64_t.
std::string IntToString(uint64_t magnitude, bool negative, int base, bool upper, const Spec& spec,
                        bool with_prefix) {
  std::string digits;
  if (magnitude == 0) {
    digits = "0";
  } else {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and need the reversal below: 8 in base 8 yields "01", then
    // "10".
    while (magnitude > 0) {
      digits.push_back(set[magnitude % static_cast<uint64_t>(base)]);
      magnitude /= static_cast<uint64_t>(base);
    }
    std::reverse(digits.begin(), digits.end());
  }
  if (spec.precision >= 0) {
    // An explicit precision of 0 prints the value 0 as no digits; a sign or hex prefix can still
    // appear.
    if (spec.precision == 0 && digits == "0") digits.clear();
    if (digits.size() < static_cast<size_t>(spec.precision)) {
      // Precision is a minimum digit count, so 42 with precision 5 becomes "00042". One insert
      // adds all the zeros, which avoids shifting the string once per zero.
      digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
    }
  }
  std::string prefix;
  if (with_prefix && spec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal needs a marker only when no zero leads already: "%#o" prints 8 as "010" but leaves 0
    // as "0".
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  return sign + prefix + digits;
}

// Precision limits the number of bytes, not of digits. The space flag separates bytes and, with
// sharp, repeats the prefix: bytes de ad give "0xdead" for "%#x" and "0xde 0xad" for "%# x".
std::string HexOfBytes(std::string_view bytes, bool upper, const Spec& spec) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t n = bytes.size();
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (spec.space && i > 0) out += ' ';
    if (spec.sharp && (spec.space || i == 0)) out += upper ? "0X" : "0x";
    // The unsigned copy keeps both table indexes within 0 to 15; a signed char above 0x7F would
    // shift to a negative index.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += set[c >> 4];
    out += set[c & 0xF];
  }
  return out;
}

// Shortest round-trip digits and decimal exponent of a finite, positive value:
// value = 0.d1d2d3... x 10^(exp+1).
void ShortestDigits(double v, std::string* digits, int* exp) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // 0.0001 becomes "1e-04", which is split into digits "1" and exponent -4.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  digits->clear();
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') *digits += s[i];
  }
  *exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
}

std::string ExpText(int exp) {
  char buf[16];
  // The sign is written separately and the number padded to at least two digits: 6 gives "e+06",
  // -5 gives "e-05" and 100 gives "e+100".
  std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return buf;
}

// %e/%f layout from a digit string (d.ddd x 10^exp).
std::string LayoutE(const std::string& digits, int exp) {
  // Needs at least one digit. The point appears only if more follow, so "1" with exponent 6 is
  // "1e+06" and "15" is "1.5e+06".
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + ExpText(exp);
}

// Places the point by the exponent, with a case each for before, after and inside the digits: "1"
// with -4 gives "0.0001", "1" with 5 gives "100000", and "25" with 0 gives "2.5".
std::string LayoutF(const std::string& digits, int exp) {
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp + 1) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

std::string FloatToString(double v, char verb, const Spec& spec) {
  std::string sign;
  // signbit also sees the minus of negative zero, which a comparison with 0 would miss.
  if (std::signbit(v) && !std::isnan(v)) {
    sign = "-";
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  if (std::isnan(v)) return (spec.plus ? "+" : spec.space ? " " : "") + std::string("NaN");
  // Positive infinity gets a plus even without the flag, unless the space flag puts a blank there.
  if (std::isinf(v)) return (sign.empty() || sign == " " ? (sign.empty() ? "+" : sign) : sign) + "Inf";
  double a = std::fabs(v);
  // Room for any double in fixed notation plus the requested precision.
  std::vector<char> storage(static_cast<size_t>(spec.precision < 0 ? 0 : spec.precision) + 400);
  char* buf = storage.data();
  const size_t cap = storage.size();
  std::string body;
  if (verb == 'e' || verb == 'E') {
    int p = spec.precision < 0 ? 6 : spec.precision;
    auto r = std::to_chars(buf, buf + cap, a, std::chars_format::scientific, p);
    // to_chars adds no terminating zero, so the end pointer it returns sets the length of the
    // body.
    body.assign(buf, r.ptr);
  } else if (verb == 'f' || verb == 'F') {
    int p = spec.precision < 0 ? 6 : spec.precision;
    auto r = std::to_chars(buf, buf + cap, a, std::chars_format::fixed, p);
    body.assign(buf, r.ptr);
  } else {  // 'g', 'G', 'v'
    std::string digits;
    int exp = 0;
    int eprec;
    if (a == 0) {
      digits = "0";
      exp = 0;
      eprec = 6;
    } else if (spec.precision < 0) {
      // Shortest digits use a fixed limit of 6 for the exponent, however many digits there are:
      // 100000 has exponent 5 and stays as it is, 1000000 becomes "1e+06" and 123456789 becomes
      // "1.23456789e+08".
      ShortestDigits(a, &digits, &exp);
      eprec = 6;
    } else {
      // Here precision means significant digits: one before the point and p - 1 after it, hence at
      // least 1. Rounding comes first, so the exponent includes a carry: 9.99 with precision 2 is
      // "1.0e+01" and prints as "10".
      int p = spec.precision == 0 ? 1 : spec.precision;
      auto r = std::to_chars(buf, buf + cap, a, std::chars_format::scientific, p - 1);
      std::string s(buf, r.ptr);
      size_t e = s.find('e');
      for (size_t i = 0; i < e; ++i) {
        if (s[i] != '.') digits += s[i];
      }
      exp = std::atoi(s.c_str() + e + 1);
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
      eprec = p;
      if (eprec > static_cast<int>(digits.size()) && static_cast<int>(digits.size()) >= exp + 1) {
        eprec = static_cast<int>(digits.size());
      }
    }
    body = (exp < -4 || exp >= eprec) ? LayoutE(digits, exp) : LayoutF(digits, exp);
  }
  if (verb == 'E' || verb == 'G') {
    // Infinity and NaN have returned by now, so the exponent mark is the one letter left to
    // change.
    for (char& c : body) {
      if (c == 'e') c = 'E';
    }
  }
  return sign + body;
}

// The default (%v) text of an argument.
std::string DefaultText(const FmtArg& a);

// Puts the argument's type and plain text into the marking, as in "%!d(string=x)". A nil argument
// has no type to name and shows "<nil>" alone.
std::string BadVerb(char verb, const FmtArg& a) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (a.kind() == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name();
    out += '=';
    out += DefaultText(a);
  }
  out += ')';
  return out;
}

// Ignores flags, width and precision. It does not call FormatOne or BadVerb, so building a marking
// cannot lead to another marking.
std::string DefaultText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kNil:
      return "<nil>";
    case FmtArg::Kind::kBool:
      return a.boolean() ? "true" : "false";
    case FmtArg::Kind::kInt:
      return std::to_string(a.int_value());
    case FmtArg::Kind::kUint:
      return std::to_string(a.uint_value());
    case FmtArg::Kind::kFloat:
      return FloatToString(a.float_value(), 'v', Spec{});
    case FmtArg::Kind::kString:
      return a.str();
    case FmtArg::Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < a.str().size(); ++i) {
        if (i) out += ' ';
        // The unsigned cast prints byte ff as 255 even where char is signed.
        out += std::to_string(static_cast<unsigned char>(a.str()[i]));
      }
      return out + "]";
    }
    case FmtArg::Kind::kError:
      return a.error().ok() ? "<nil>" : a.error().message();
  }
  return "";
}

// Chooses by argument kind first and verb second; bodies that reach the end are padded there.
// Markings return early and ignore the width, so "%20d" of a string is not padded. The numeric
// flag is what lets Pad use zeros.
std::string FormatOne(char verb, const Spec& spec, const FmtArg& a, std::vector<Error>* wrapped) {
  using K = FmtArg::Kind;
  std::string body;
  bool numeric = false;
  switch (a.kind()) {
    case K::kNil:
      if (verb == 'v' || verb == 's') {
        body = "<nil>";
        break;
      }
      if (verb == 'T') {
        body = "<nil>";
        break;
      }
      return BadVerb(verb, a);
    case K::kBool:
      if (verb == 'v' || verb == 't') {
        body = a.boolean() ? "true" : "false";
        break;
      }
      if (verb == 'T') {
        body = "bool";
        break;
      }
      return BadVerb(verb, a);
    case K::kInt:
    case K::kUint: {
      bool neg = a.kind() == K::kInt && a.int_value() < 0;
      // The negation is done in uint64_t, where wrapping is defined; negating the most negative
      // int64_t as a signed value would overflow.
      uint64_t mag = a.kind() == K::kUint ? a.uint_value()
                                          : (neg ? 0 - static_cast<uint64_t>(a.int_value())
                                                 : static_cast<uint64_t>(a.int_value()));
      numeric = true;
      switch (verb) {
        case 'v':
        case 'd':
          body = IntToString(mag, neg, 10, false, spec, false);
          break;
        case 'x':
        case 'X':
          body = IntToString(mag, neg, 16, verb == 'X', spec, true);
          break;
        case 'o':
          body = IntToString(mag, neg, 8, false, spec, true);
          break;
        case 'b':
          body = IntToString(mag, neg, 2, false, spec, true);
          break;
        case 'c':
          // A character counts as text, so the zero flag pads it with spaces.
          numeric = false;
          AppendUtf8(body, static_cast<uint32_t>(a.kind() == K::kInt ? a.int_value() : static_cast<int64_t>(mag)));
          break;
        case 'q': {
          numeric = false;
          std::string r;
          AppendUtf8(r, static_cast<uint32_t>(mag));
          std::string q = GoQuote(r);
          // GoQuote escapes for double quotes, so its outer quotes are cut off and both quote
          // characters are handled apart: inside single quotes, ' needs a backslash and " does
          // not.
          body = "'" + (r == "'" ? std::string("\\'") : r == "\"" ? std::string("\"") : q.substr(1, q.size() - 2)) + "'";
          break;
        }
        case 'T':
          numeric = false;
          body = std::string(a.type_name());
          break;
        default:
          return BadVerb(verb, a);
      }
      break;
    }
    case K::kFloat:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          numeric = true;
          body = FloatToString(a.float_value(), verb, spec);
          break;
        case 'T':
          body = std::string(a.type_name());
          break;
        default:
          return BadVerb(verb, a);
      }
      break;
    case K::kString:
    case K::kBytes:
      switch (verb) {
        case 'v':
          // Bytes under %v print as a list of numbers, such as "[1 2 3]", while strings fall
          // through to the text case.
          if (a.kind() == K::kBytes) {
            body = DefaultText(a);
            break;
          }
          [[fallthrough]];
        case 's': {
          body = a.str();
          // Precision counts code points, so the cut cannot split a valid character: "%.1s" of two
          // three-byte characters keeps three bytes. An invalid byte counts as one.
          if (spec.precision >= 0) {
            size_t runes = 0, i = 0;
            while (i < body.size() && runes < static_cast<size_t>(spec.precision)) {
              size_t len = 1;
              DecodeRune(body, i, &len);
              i += len;
              ++runes;
            }
            body.resize(i);
          }
          break;
        }
        case 'q':
          body = GoQuote(a.str());
          break;
        case 'x':
        case 'X':
          body = HexOfBytes(a.str(), verb == 'X', spec);
          break;
        case 'T':
          body = a.kind() == K::kBytes ? "[]uint8" : "string";
          break;
        default:
          return BadVerb(verb, a);
      }
      break;
    case K::kError:
      // An error without a failure is handled before the verbs, so %w prints "%!w(<nil>)" for it
      // and records no cause.
      if (a.error().ok()) {
        if (verb == 'v' || verb == 's') {
          body = "<nil>";
          break;
        }
        return "%!" + std::string(1, verb) + "(<nil>)";
      }
      switch (verb) {
        case 'w':
          // Causes are stored in the order of their verbs. Sprintf passes no list, and %w then
          // just prints the message.
          if (wrapped) wrapped->push_back(a.error());
          body = a.error().message();
          break;
        case 'v':
        case 's':
          body = a.error().message();
          break;
        case 'q':
          body = GoQuote(a.error().message());
          break;
        case 'x':
        case 'X':
          body = HexOfBytes(a.error().message(), verb == 'X', spec);
          break;
        case 'T':
          body = "error";
          break;
        default:
          return BadVerb(verb, a);
      }
      break;
  }
  std::string out;
  Pad(out, body, spec, numeric);
  return out;
}

}  // namespace

std::string_view FmtArg::type_name() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return type_ ? type_ : "int";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kError:
      return "error";
  }
  return "";
}

// Works on decoded sequences, so multi-byte characters stay whole, while an invalid byte is
// escaped singly as \x and two hex digits.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
      }
    }
    i += len;
  }
  return out + "\"";
}

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // A fresh Spec for each directive keeps flags from carrying over to the next one.
    Spec spec;
    // flags
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
        // Minus cancels zero in either order: this covers "%0-5d", and the test at the '0' flag
        // covers "%-05d".
        spec.zero = false;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    // width
    if (i < n && format[i] == '*') {
      ++i;
      if (argi < args.size() && (args[argi].kind() == FmtArg::Kind::kInt || args[argi].kind() == FmtArg::Kind::kUint)) {
        int64_t w = args[argi].kind() == FmtArg::Kind::kInt ? args[argi].int_value()
                                                            : static_cast<int64_t>(args[argi].uint_value());
        // A negative width argument asks for left alignment: "%*d" with -4 and 7 gives "7" and
        // three spaces.
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        // The cap is applied before the cast, since a large 64-bit value would not fit an int.
        spec.width = static_cast<int>(w > 1000000 ? 1000000 : w);
        ++argi;
      } else {
        out += "%!(BADWIDTH)";
        // The unsuitable argument is used up, so the verb takes the one after it.
        if (argi < args.size()) ++argi;
      }
    } else {
      int w = -1;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        w = (w < 0 ? 0 : w) * 10 + (format[i] - '0');
        // Capping inside the loop keeps the next step within int, at 10000009 at most, however
        // long the digit run is.
        if (w > 1000000) w = 1000000;
        ++i;
      }
      spec.width = w;
    }
    // precision
    if (i < n && format[i] == '.') {
      ++i;
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind() == FmtArg::Kind::kInt || args[argi].kind() == FmtArg::Kind::kUint)) {
          int64_t p = args[argi].kind() == FmtArg::Kind::kInt ? args[argi].int_value()
                                                              : static_cast<int64_t>(args[argi].uint_value());
          // A negative precision argument counts as not given, so the verb's default applies.
          spec.precision = p < 0 ? -1 : static_cast<int>(p > 1000000 ? 1000000 : p);
          ++argi;
        } else {
          out += "%!(BADPREC)";
          if (argi < args.size()) ++argi;
        }
      } else {
        // A point without digits means precision 0, so "%.f" prints 2.5 as "2".
        int p = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          p = p * 10 + (format[i] - '0');
          if (p > 1000000) p = 1000000;
          ++i;
        }
        spec.precision = p;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vlen = 1;
    int32_t verb_rune = DecodeRune(format, i, &vlen);
    std::string_view verb_text = format.substr(i, vlen);
    i += vlen;
    // Tested before the arguments are looked at, so a doubled per cent sign uses none of them.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.append(verb_text);
      out += "(MISSING)";
      continue;
    }
    // The argument is consumed even if the verb turns out not to fit, which keeps later verbs
    // matched to their own arguments.
    const FmtArg& arg = args[argi++];
    // A multi-byte verb does not fit the char that FormatOne takes, so its marking is built here
    // with the whole character.
    if (vlen != 1) {
      out += "%!";
      out.append(verb_text);
      out += "(";
      out += arg.kind() == FmtArg::Kind::kNil ? "<nil>" : std::string(arg.type_name()) + "=" + DefaultText(arg);
      out += ")";
      continue;
    }
    out += FormatOne(static_cast<char>(verb_rune), spec, arg, wrapped);
  }
  // Also reached after a format that ends too early: "%" with the argument 1 gives
  // "%!(NOVERB)%!(EXTRA int=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += args[k].type_name();
        out += '=';
        out += DefaultText(args[k]);
      }
    }
    out += ")";
  }
  return out;
}

}  // namespace velora
