// Go-style printf formatting.
//
// Every catalogue text and log line of the system is a Go printf format string, so one
// formatter renders them all: verbs %v %s %d %q %x %X %w %t %c %o %b %e %f %g %T and %%,
// flags "-+# 0", width and precision (also "*"), and Go's markings for faulty calls:
// "%!d(string=x)" for a verb that does not fit its argument, "%!d(MISSING)" for a
// missing argument, "%!(EXTRA int=1)" for surplus arguments and "%!(NOVERB)" for a
// format ending in a lone per-cent sign.
//
// Portable: standard library only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/runtime/error.h"

namespace velora {

// One formatter argument: a tagged copy of a value.
class FmtArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError };

  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}  // NOLINT
  FmtArg(bool v) : kind_(Kind::kBool), int_(v ? 1 : 0) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  FmtArg(T v) : type_(IntTypeName<T>()) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(v);
    }
  }
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}  // NOLINT
  FmtArg(char c) : kind_(Kind::kInt), int_(static_cast<unsigned char>(c)), type_("int32") {}  // NOLINT: a rune
  FmtArg(double v) : kind_(Kind::kFloat), float_(v), type_("float64") {}  // NOLINT
  FmtArg(float v) : kind_(Kind::kFloat), float_(v), type_("float32") {}  // NOLINT
  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}  // NOLINT
  FmtArg(const std::vector<uint8_t>& b)  // NOLINT
      : kind_(Kind::kBytes), str_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FmtArg(std::span<const uint8_t> b)  // NOLINT
      : kind_(Kind::kBytes), str_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FmtArg(const Error& e) : kind_(Kind::kError), error_(e) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool boolean() const { return int_ != 0; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const std::string& str() const { return str_; }
  const Error& error() const { return error_; }
  // The Go type name used in error markings ("string", "int", "float64", ...).
  std::string_view type_name() const;

 private:
  template <class T>
  static const char* IntTypeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      if constexpr (sizeof(T) == 2) return "int16";
      if constexpr (sizeof(T) == 4) return "int";
      return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      if constexpr (sizeof(T) == 2) return "uint16";
      if constexpr (sizeof(T) == 4) return "uint32";
      return "uint64";
    }
  }

  Kind kind_ = Kind::kNil;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string str_;
  Error error_;
  const char* type_ = nullptr;
};

// Renders `format` with `args`. `wrapped`, when given, receives each error consumed by
// a %w verb (used by Errorf to keep the causes).
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return FormatArgs(format, list);
  }
}

// An error whose text is the formatted message; every error given to %w becomes a cause,
// so Is() finds it.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = FormatArgs(format, {}, &wrapped);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    text = FormatArgs(format, list, &wrapped);
  }
  return Error::WithCauses(std::move(text), std::move(wrapped));
}

// Go's strconv.Quote: a double-quoted string with Go escapes.
std::string GoQuote(std::string_view s);

}  // namespace velora
