/*
 * Turns the DNS ownership record into JSON text and back, and stores it through the shared state
 * file functions. Writing builds the document in a fixed key order and hands the bytes to the
 * atomic writer. Reading first checks the keys, then decodes field by field into one record, and
 * the first error ends it, so a partly decoded record is not returned. The decoders check kinds
 * and digits only; whether the values make sense is left to the caller.
 */
#include "desktop/network/adapterdns/dns_journal.h"

#include <nlohmann/json.hpp>

#include "desktop/foundation/os/state_store.h"
#include "internal/jsontext/json_dump.h"
#include "internal/runtime/atomic_file.h"

namespace velora {
namespace {

// Appends to `out`, so the caller passes an empty list. An error may leave earlier entries in it.
Error DecodeList(const nlohmann::json& value, const char* key, std::vector<std::string>& out) {
  if (!value.contains(key) || value.at(key).is_null()) return {};
  const nlohmann::json& list = value.at(key);
  if (!list.is_array()) return Error::New(std::string("json: ") + key + " is not a list");
  for (const nlohmann::json& entry : list) {
    if (!entry.is_string()) return Error::New(std::string("json: ") + key + " holds a non-text entry");
    out.push_back(entry.get<std::string>());
  }
  return {};
}

// A missing key leaves `out` at the caller's default, here 0. Unlike in the lists, null is an
// error, and so is a fraction such as 1.0.
Error DecodeInt(const nlohmann::json& value, const char* key, int64_t& out) {
  if (!value.contains(key)) return {};
  if (!value.at(key).is_number_integer()) return Error::New(std::string("json: ") + key + " is not an integer");
  out = value.at(key).get<int64_t>();
  return {};
}

// The resolver file's bytes need not be UTF-8, so they are kept as hexadecimal text.
std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, since a negative char would give a negative index into the digits. Byte
  // 0x2f becomes "2f".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

// Takes lower case only, the form HexOf writes; "A" gives -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Error DecodeHex(const nlohmann::json& value, const char* key, std::string& out) {
  if (!value.contains(key)) return {};
  const nlohmann::json& text = value.at(key);
  // The kind is tested before the size, as get_ref throws on anything but text. The even size also
  // keeps hex[i + 1] inside the text below.
  if (!text.is_string() || text.get_ref<const std::string&>().size() % 2 != 0) {
    return Error::New(std::string("json: ") + key + " is not hexadecimal text");
  }
  const std::string& hex = text.get_ref<const std::string&>();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return Error::New(std::string("json: ") + key + " is not hexadecimal text");
    // The digits "6e" give 6 and 14, which join to 0x6e.
    out += static_cast<char>(high << 4 | low);
  }
  return {};
}

}  // namespace

std::string EncodeDnsJournal(const windowsDNSState& state) {
  // ordered_json keeps the order of insertion, so moving these assignments changes the file's
  // bytes.
  nlohmann::ordered_json doc;
  doc["version"] = state.version;
  doc["interface_index"] = state.interface_index;
  doc["interface_guid"] = state.interface_guid;
  doc["previous"] = state.previous;
  doc["expected"] = state.expected;
  // Left out when empty; DecodeHex takes the missing key as empty, so the record survives a round
  // trip.
  if (!state.original.empty()) doc["original"] = HexOf(state.original);
  return jsontext::Dump(doc);
}

Result<std::optional<windowsDNSState>> ReadDnsJournal(const std::string& path) {
  windowsDNSState state;
  Error err = readNetworkState(path, [&](const nlohmann::json& value) -> Error {
    if (Error keys = CheckStateKeys(value, {"version", "interface_index", "interface_guid", "previous", "expected", "original"})) {
      return keys;
    }
    if (Error e = DecodeInt(value, "version", state.version)) return e;
    if (Error e = DecodeInt(value, "interface_index", state.interface_index)) return e;
    if (value.contains("interface_guid")) {
      if (!value.at("interface_guid").is_string()) return Error::New("json: interface_guid is not text");
      state.interface_guid = value.at("interface_guid").get<std::string>();
    }
    if (Error e = DecodeList(value, "previous", state.previous)) return e;
    if (Error e = DecodeList(value, "expected", state.expected)) return e;
    return DecodeHex(value, "original", state.original);
  });
  // Tested before the general error, because a missing file is a normal result and not a failure.
  if (err.Is(kErrStateFileNotExist)) return std::optional<windowsDNSState>();
  if (err) return err;
  return std::optional<windowsDNSState>(std::move(state));
}

Error WriteDnsJournal(const std::string& path, const windowsDNSState& state) {
  // writeNetworkState sorts keys; the key order is part of this file's format.
  if (Error err = prepareStateWrite(path)) return err;
  // Mode 0600 is octal: read and write for the owner alone.
  return WriteStateFileAtomic(path, EncodeDnsJournal(state), 0600);
}

Error RemoveDnsJournal(const std::string& path) { return removeNetworkState(path); }

}  // namespace velora
