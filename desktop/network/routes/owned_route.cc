/*
 * Decides when an owned route is well formed and when two of them are the same. Sameness has two
 * levels: the key, made of prefix and interface index, says that two rows claim the same place,
 * while the full comparison adds gateway, metric, adapter GUID, protocol and policy store.
 * windowsOwnedRoutePresent combines both to tell an absent route from a changed one. GUIDs are
 * normalised before they are compared between routes.
 */
#include "desktop/network/routes/owned_route.h"

#include <cctype>

#include "internal/runtime/format.h"

namespace velora {

std::string FormatPlusV(const windowsOwnedRoute& route) {
  return Sprintf("{Spec:%s InterfaceGUID:%s Protocol:%s PolicyStore:%s}", FormatPlusV(route.Spec),
                 route.InterfaceGUID, route.Protocol, route.PolicyStore);
}

// Strips outer whitespace, then braces, then lowers the case, so " {ABCD-EF} " becomes "abcd-ef".
// It does not check the shape; blank input gives an empty string.
std::string normalizeWindowsInterfaceGUID(std::string_view text) {
  const char* ws = " \t\r\n\v\f";
  const size_t start = text.find_first_not_of(ws);
  if (start == std::string_view::npos) return "";
  text = text.substr(start, text.find_last_not_of(ws) - start + 1);
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  std::string out(text);
  // tolower is undefined for negative values, hence the unsigned char cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool validWindowsInterfaceGUID(std::string_view text) {
  const std::string g = normalizeWindowsInterfaceGUID(text);
  // 32 hex digits and 4 dashes, grouped 8-4-4-4-12, put the dashes at 8, 13, 18 and 23.
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

bool usableWindowsInterfaceGUID(std::string_view text) {
  return validWindowsInterfaceGUID(text) &&
         normalizeWindowsInterfaceGUID(text) != "00000000-0000-0000-0000-000000000000";
}

Error windowsOwnedRoute::validate() const {
  if (Error err = validateWindowsRouteSpec(Spec)) return err;
  auto prefix = windowsRoutePrefix(Spec);
  // The ok() test must come first, as the prefix is read right after it. The default route is
  // refused, a metric of 65535 passes and 65536 does not, and a GUID in braces or upper case fails
  // even though its shape is valid.
  const bool safe = prefix.ok() && *prefix != "0.0.0.0/0" && Spec.InterfaceIndex > 0 && Spec.Metric <= 65535 &&
                    validWindowsInterfaceGUID(InterfaceGUID) &&
                    normalizeWindowsInterfaceGUID(InterfaceGUID) == InterfaceGUID &&
                    Protocol == kOwnedRouteProtocol && PolicyStore == kOwnedRoutePolicyStore;
  if (!safe) return Errorf("unsafe Windows owned route %s", FormatPlusV(*this));
  return {};
}

std::string windowsOwnedRouteKey(const windowsOwnedRoute& route) {
  auto prefix = windowsRoutePrefix(route.Spec);
  return Sprintf("%s|%d", prefix.ok() ? *prefix : std::string(), route.Spec.InterfaceIndex);
}

// Must follow the same rule as windowsOwnedRouteKey, including an unreadable prefix counting as
// empty text.
bool sameWindowsRouteKey(const windowsOwnedRoute& a, const windowsOwnedRoute& b) {
  auto pa = windowsRoutePrefix(a.Spec);
  auto pb = windowsRoutePrefix(b.Spec);
  return (pa.ok() ? *pa : std::string()) == (pb.ok() ? *pb : std::string()) &&
         a.Spec.InterfaceIndex == b.Spec.InterfaceIndex;
}

bool sameWindowsOwnedRoute(const windowsOwnedRoute& a, const windowsOwnedRoute& b) {
  return sameWindowsRouteKey(a, b) && a.Spec.Gateway == b.Spec.Gateway && a.Spec.Metric == b.Spec.Metric &&
         normalizeWindowsInterfaceGUID(a.InterfaceGUID) == normalizeWindowsInterfaceGUID(b.InterfaceGUID) &&
         a.Protocol == b.Protocol && a.PolicyStore == b.PolicyStore;
}

windowsRouteInventory windowsRouteInventoryIndex(const std::vector<windowsOwnedRoute>& rows) {
  windowsRouteInventory index;
  index.reserve(rows.size());
  // Rows sharing a key are all kept, in input order, so duplicates stay visible.
  for (const windowsOwnedRoute& row : rows) index[windowsOwnedRouteKey(row)].push_back(row);
  return index;
}

const std::vector<windowsOwnedRoute>& InventoryRowsFor(const windowsRouteInventory& index, const std::string& key) {
  // The static empty vector lets a miss return a reference that outlives the call.
  static const std::vector<windowsOwnedRoute> kNone;
  auto it = index.find(key);
  return it == index.end() ? kNone : it->second;
}

// Gives false for no match and true for exactly one. A row with the same key but, say, another
// gateway is an error, as is a second identical row, so neither can be mistaken for absence.
Result<bool> windowsOwnedRoutePresent(const std::vector<windowsOwnedRoute>& rows, const windowsOwnedRoute& route) {
  int identical = 0;
  for (const windowsOwnedRoute& row : rows) {
    if (!sameWindowsRouteKey(row, route)) continue;
    if (!sameWindowsOwnedRoute(row, route)) {
      return Errorf("owned Windows route changed; preserving it: %s", FormatPlusV(row.Spec));
    }
    if (++identical > 1) return Error::New("ambiguous owned Windows route; preserving it");
  }
  return identical == 1;
}

}  // namespace velora
