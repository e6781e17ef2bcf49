/*
 * Builds and checks the lines exchanged with the route worker. A command must have one exact shape
 * to yield its Base64 payload, which then goes into a request line under an id. A response line
 * passes size and UTF-8 tests, a streaming JSON reader that stops at the first violation, a
 * comparison of id and status, and finally Base64 decoding of the output or error. The reader
 * records why it stopped, and the decoder turns that reason into the message.
 */
#include "desktop/network/routesync/route_sync_worker_frames.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"
#include "internal/runtime/utf8.h"

namespace velora {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reads one response object: every member known, once, of its type, never null.
class FrameReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Failure { kNone, kEnvelope, kDuplicate, kValue, kType, kIdentity };

  bool null() override { return fail(Failure::kValue); }
  // A known key with the wrong type of value, such as "id":true, is a type failure.
  bool boolean(bool v) override {
    if (!atValue("ok")) return fail(Failure::kType);
    ok_ = v;
    return true;
  }
  // The parser sends plain non-negative numbers to number_unsigned; a negative one lands here and
  // must not wrap into a huge unsigned id.
  bool number_integer(number_integer_t v) override {
    if (!atValue("id") || v < 0) return fail(Failure::kType);
    id_ = static_cast<uint64_t>(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!atValue("id")) return fail(Failure::kType);
    id_ = v;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return fail(Failure::kType); }
  bool string(string_t& v) override {
    if (atValue("output")) output_ = v;
    else if (atValue("error")) error_ = v;
    else return fail(Failure::kType);
    return true;
  }
  bool binary(binary_t&) override { return fail(Failure::kType); }
  // Accepts the outermost object alone; an object as a member's value is a type failure.
  bool start_object(std::size_t) override {
    if (depth_ == 0 && !started_) {
      started_ = true;
      depth_ = 1;
      return true;
    }
    return fail(Failure::kType);
  }
  bool key(string_t& k) override {
    // Tested before the name, and a repeated key stops the parse, so a later value cannot replace
    // an earlier one.
    if (!keys_.insert(k).second) return fail(Failure::kDuplicate);
    if (k != "id" && k != "ok" && k != "output" && k != "error") return fail(Failure::kType);
    key_ = k;
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    closed_ = true;
    return true;
  }
  // An array in place of the object is a bad envelope; inside the object it is a value of the
  // wrong type.
  bool start_array(std::size_t) override { return fail(started_ ? Failure::kType : Failure::kEnvelope); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // The first recorded reason stands.
    if (failure_ != Failure::kNone) return false;
    if (!started_) failure_ = Failure::kEnvelope;
    else if (closed_) failure_ = Failure::kIdentity;  // text after the object
    else failure_ = Failure::kValue;
    return false;
  }

  Failure failure() const { return failure_; }
  // Repeated and unknown keys are refused, so four keys mean that id, ok, output and error are all
  // present.
  bool complete() const { return closed_ && keys_.size() == 4; }
  uint64_t id() const { return id_; }
  bool ok() const { return ok_; }
  const std::string& output() const { return output_; }
  const std::string& error() const { return error_; }

 private:
  // The depth test keeps out a bare top-level value, which has no key.
  bool atValue(const char* key) const { return depth_ == 1 && key_ == key; }
  // Returning false tells the parser to stop.
  bool fail(Failure f) {
    if (failure_ == Failure::kNone) failure_ = f;
    return false;
  }
  int depth_ = 0;
  bool started_ = false;
  bool closed_ = false;
  std::set<std::string> keys_;
  std::string key_;
  uint64_t id_ = 0;
  bool ok_ = false;
  std::string output_, error_;
  Failure failure_ = Failure::kNone;
};

}  // namespace

std::string routeSyncBase64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 5 bytes need 4 * ((5 + 2) / 3) = 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into four 6-bit digits. The single byte
    // "M" (0x4D) gives digits 19 and 16, then padding: "TQ==".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::optional<std::string> routeSyncBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Bits already written are never cleared; they shift out at the top, and just the 8 bits above
  // the `bits` leftover ones are read.
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand in the last two places alone, which are positions 6 and 7 of an
      // 8-character text.
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
      continue;
    }
    // A digit after padding, as in "TQ=A", is refused.
    if (pad) return std::nullopt;
    const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!at) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "TR==" also decodes to "M", as its spare low bits are ignored, but it re-encodes to "TQ==" and
  // is refused.
  if (routeSyncBase64Encode(out) != text) return std::nullopt;  // canonical form only
  return out;
}

Result<std::string> routeSyncWorkerEncodedCommand(const gatewayCommand& c, const std::string& powershell_path) {
  const bool shape = c.Program == powershell_path && c.Input.empty() && c.Args.size() == 5 && c.Args[0] == "-NoLogo" &&
                     c.Args[1] == "-NoProfile" && c.Args[2] == "-NonInteractive" && c.Args[3] == "-EncodedCommand";
  if (!shape) return Error::New("route worker accepts only internal encoded PowerShell commands");
  std::optional<std::string> bytes = routeSyncBase64Decode(c.Args[4]);
  if (!bytes || bytes->empty() || bytes->size() > kRouteSyncWorkerMaxScript || bytes->size() % 2 != 0) {
    return Error::New("invalid route worker encoded command");
  }
  // Canonical Base64 has one spelling for each byte string, so comparing these texts is the same
  // as comparing the scripts.
  return c.Args[4];
}

std::string routeSyncWorkerRequestLine(uint64_t id, const std::string& payload) {
  // The payload goes in without JSON escaping, which holds for Base64 since its alphabet has no
  // quote or backslash.
  return "{\"id\":" + std::to_string(id) + ",\"script\":\"" + payload + "\"}\n";
}

Result<std::string> routeSyncWorkerDecodeFrame(std::string_view line, uint64_t id) {
  if (line.size() > kRouteSyncWorkerMaxLine || !ValidUtf8(line)) {
    return Error::New("invalid route worker response frame size or encoding");
  }
  const Error identity = Error::New("route worker response identity or status changed");
  // The parser's own result is ignored, because the reader's failure and completeness say
  // everything needed.
  FrameReader reader;
  (void)nlohmann::json::sax_parse(line, &reader, nlohmann::json::input_format_t::json, true);
  switch (reader.failure()) {
    case FrameReader::Failure::kNone: break;
    case FrameReader::Failure::kEnvelope: return Error::New("invalid route worker response envelope");
    case FrameReader::Failure::kDuplicate: return Error::New("invalid or duplicate route worker response field");
    case FrameReader::Failure::kValue: return Error::New("invalid route worker response value");
    case FrameReader::Failure::kType: return Error::New("invalid route worker response field type");
    case FrameReader::Failure::kIdentity: return identity;
  }
  if (!reader.complete() || reader.id() != id) return identity;
  // Status and fields must agree: success carries no error text, and failure carries an error and
  // no output. Success with empty output is valid, as a command may print nothing.
  if ((reader.ok() && !reader.error().empty()) || (!reader.ok() && (reader.error().empty() || !reader.output().empty()))) {
    return identity;
  }
  if (!reader.ok()) {
    // The worker's error text is Base64 too, and its size limit applies to the decoded bytes.
    std::optional<std::string> message = routeSyncBase64Decode(reader.error());
    if (!message || message->size() > kRouteSyncWorkerMaxError || !ValidUtf8(*message)) {
      return Error::New("invalid route worker command error");
    }
    return Errorf("Windows route command: %s", TrimmedString(*message));
  }
  std::optional<std::string> output = routeSyncBase64Decode(reader.output());
  if (!output || !ValidUtf8(*output)) return Error::New("invalid route worker command output");
  return *output;
}

size_t routeSyncWorkerBoundedError::Write(std::string_view bytes) {
  // Cannot underflow, since data_ never grows past the limit. With 65,530 bytes held and 10
  // arriving, 6 are kept, truncated_ is set and 10 is returned, so the caller sees all of them
  // consumed.
  const size_t room = kRouteSyncWorkerMaxStderr - data_.size();
  data_.append(bytes.substr(0, room));
  if (bytes.size() > room) truncated_ = true;
  return bytes.size();
}

}  // namespace velora
