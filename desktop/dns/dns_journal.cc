/*
 * Converts a DNS state record to JSON text and back, and keeps it in a journal file. Reading hands
 * a decoder to the shared state reader, which calls it with the parsed document; the decoder
 * checks the keys first and then fills the record field by field. Writing encodes the record
 * itself and replaces the file atomically.
 */
#include "desktop/dns/dns_journal.h"

#include <nlohmann/json.hpp>

#include "desktop/network/state/state_store.h"
#include "internal/runtime/atomic_file.h"

namespace velora {
namespace {

// A missing or null list leaves `out` as it was. Entries read before a bad one stay in `out`,
// which does no harm because ReadDnsJournal drops the whole state on an error.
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

// Unlike a list, a null number is refused, and so is 7.0, which JSON parsing yields as a float. A
// missing key keeps the value already in `out`.
Error DecodeInt(const nlohmann::json& value, const char* key, int64_t& out) {
  if (!value.contains(key)) return {};
  if (!value.at(key).is_number_integer()) return Error::New(std::string("json: ") + key + " is not an integer");
  out = value.at(key).get<int64_t>();
  return {};
}

}  // namespace

std::string EncodeDnsJournal(const windowsDNSState& state) {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json doc;
  doc["version"] = state.version;
  doc["interface_index"] = state.interface_index;
  doc["interface_guid"] = state.interface_guid;
  doc["previous"] = state.previous;
  doc["expected"] = state.expected;
  return doc.dump();
}

Result<std::optional<windowsDNSState>> ReadDnsJournal(const std::string& path) {
  windowsDNSState state;
  Error err = readNetworkState(path, [&](const nlohmann::json& value) -> Error {
    if (Error keys = CheckStateKeys(value, {"version", "interface_index", "interface_guid", "previous", "expected"})) {
      return keys;
    }
    if (Error e = DecodeInt(value, "version", state.version)) return e;
    if (Error e = DecodeInt(value, "interface_index", state.interface_index)) return e;
    if (value.contains("interface_guid")) {
      if (!value.at("interface_guid").is_string()) return Error::New("json: interface_guid is not text");
      state.interface_guid = value.at("interface_guid").get<std::string>();
    }
    if (Error e = DecodeList(value, "previous", state.previous)) return e;
    return DecodeList(value, "expected", state.expected);
  });
  // An absent file is a normal outcome and gives an empty optional, so callers can tell "no
  // journal" from one that could not be read.
  if (err.Is(kErrStateFileNotExist)) return std::optional<windowsDNSState>();
  if (err) return err;
  return std::optional<windowsDNSState>(std::move(state));
}

Error WriteDnsJournal(const std::string& path, const windowsDNSState& state) {
  // writeNetworkState sorts keys; the key order is part of this file's format.
  if (Error err = prepareStateWrite(path)) return err;
  return WriteStateFileAtomic(path, EncodeDnsJournal(state), 0600);
}

Error RemoveDnsJournal(const std::string& path) { return removeNetworkState(path); }

}  // namespace velora
