/*
 * Builds the whole preamble in memory and hands it to the writer in one call, so a refused command
 * leaves the stream untouched.
 */
#include "ternwick/internal/control/preamble.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "internal/jsontext/json_dump.h"

namespace velora::ternwick::control {

Error WriteKTRW(sstp::ByteWriter& writer, const Command& command) {
  for (const std::string* id : {&command.SessionID, &command.LeaseID, &command.GatewayID, &command.DeviceID,
                                &command.OneTimeToken}) {
    if (!ValidID(*id)) return kErrControlProtocolInvalid;
  }
  // ordered_json keeps insertion order; the plain json type would sort the keys and change the
  // bytes sent.
  nlohmann::ordered_json object;
  object["session_id"] = command.SessionID;
  object["lease_id"] = command.LeaseID;
  object["gateway_id"] = command.GatewayID;
  object["device_id"] = command.DeviceID;
  object["one_time_token"] = command.OneTimeToken;
  std::string text = jsontext::Dump(object);
  if (text.size() > kMaxPreambleJSON) return kErrControlProtocolInvalid;

  // The size limit above keeps the length within two bytes: 300 bytes of JSON would give 0x01
  // 0x2C.
  std::vector<uint8_t> frame = {'K', 'T', 'R', 'W', 0x01, 0x30, static_cast<uint8_t>(text.size() >> 8),
                                static_cast<uint8_t>(text.size())};
  frame.insert(frame.end(), text.begin(), text.end());
  Error e = sstp::WriteAll(writer, frame);
  std::fill(frame.begin(), frame.end(), 0);  // holds the one-time token
  std::fill(text.begin(), text.end(), '\0');
  return e;
}

}  // namespace velora::ternwick::control
