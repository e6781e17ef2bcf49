/*
 * Decodes the JSON answer to an enrollment and judges its content in a separate second step.
 * DecodeEnrollmentResponse checks only JSON types: its readers leave a field at its default when
 * the member is absent or null. ValidateEnrollment must therefore run before a decoded response is
 * used, because its checks turn those defaults into refusals. For example, {} decodes without
 * error and then fails on its empty ID.
 */
#include "desktop/managed/enrollment_response.h"

#include <algorithm>
#include <optional>

#include "internal/netaddr/ip_address.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

const Error& InvalidResponse() {
  static const Error err = Error::New("enrollment_response_invalid");
  return err;
}

using Json = nlohmann::json;

// The result tells whether the type is acceptable, not whether the member was there; a missing
// member returns true with out untouched.
bool ReadMemberText(const Json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadMemberInt(const Json& object, const char* key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  std::optional<int64_t> v = jsontext::Int64(*it);
  if (!v) return false;
  *out = *v;
  return true;
}

bool ReadDevice(const Json& j, Device* d) {
  return ReadMemberText(j, "id", &d->ID) && ReadMemberText(j, "account_id", &d->AccountID) && ReadMemberText(j, "name", &d->Name) &&
         ReadMemberText(j, "role", &d->Role) && ReadMemberText(j, "username", &d->Username) &&
         ReadMemberText(j, "fixed_ip", &d->FixedIP) && ReadMemberText(j, "client_version", &d->ClientVersion) &&
         ReadMemberInt(j, "credential_version", &d->CredentialVersion) && ReadMemberInt(j, "created_at", &d->CreatedAt) &&
         ReadMemberInt(j, "last_seen_at", &d->LastSeenAt) && ReadMemberInt(j, "revoked_at", &d->RevokedAt);
}

// Reads the object member `key` with `read`; absent or null leaves `out` as it is.
template <class T, class Reader>
bool ReadObject(const Json& parent, const char* key, T* out, Reader read) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return true;
  return it->is_object() && read(*it, out);
}

bool IsLowerHexID(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A global unicast IPv4 address in canonical dotted form (private ranges included).
bool IsGlobalUnicastIPv4(const std::string& text) {
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
  // The comparison with the formatted address refuses other spellings of the same address. The is4
  // test comes first because the byte checks below read the first four bytes as the IPv4 address.
  if (!ip || !ip->is4 || netaddr::FormatIPAddr(*ip) != text) return false;
  const uint8_t a = ip->bytes[0], b = ip->bytes[1];
  const bool broadcast = a == 255 && b == 255 && ip->bytes[2] == 255 && ip->bytes[3] == 255;
  return !ip->IsUnspecified() && a != 127 && !broadcast && !ip->IsMulticast() && !(a == 169 && b == 254);
}

}  // namespace

Result<EnrollmentResponse> DecodeEnrollmentResponse(std::string_view body) {
  // With exceptions off, malformed text comes back as a discarded value. An array or a bare number
  // is valid JSON, so the object test is needed as well before members are looked up.
  Json doc = jsontext::Parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return InvalidResponse();
  EnrollmentResponse response;
  const bool ok = ReadObject(doc, "device", &response.device, ReadDevice) &&
                  ReadObject(doc, "credentials", &response.credentials, [](const Json& j, Credentials* c) {
                    return ReadMemberText(j, "username", &c->Username) && ReadMemberText(j, "password", &c->Password);
                  });
  if (!ok) return InvalidResponse();
  return response;
}

Error ValidateEnrollment(const EnrollmentResponse& response, const std::string& account, const std::string& name,
                         const std::string& clientVersion, bool clientOnly) {
  const Device& d = response.device;
  const Credentials& c = response.credentials;
  // Account, name and version must equal what the request sent, which ties the answer to this
  // enrollment. The lower bounds of 1 also catch a missing credential_version or created_at, as
  // both default to 0. A missing revoked_at passes, since 0 is the value wanted.
  const bool valid = IsLowerHexID(d.ID) && d.AccountID == account && d.Name == name &&
                     (d.Role == "client" || d.Role == "gateway") && d.Username == "device_" + d.ID &&
                     c.Username == d.Username && !c.Password.empty() && c.Password.size() <= 4096 &&
                     IsGlobalUnicastIPv4(d.FixedIP) && d.ClientVersion == clientVersion && d.CredentialVersion >= 1 &&
                     d.CreatedAt >= 1 && d.RevokedAt == 0;
  if (!valid) return InvalidResponse();
  // Checked last, so a gateway answer that is also malformed reports the general error instead of
  // the role.
  if (clientOnly && d.Role != "client") return Error::New("enrollment_gateway_role_unsupported");
  return Error();
}

}  // namespace velora
