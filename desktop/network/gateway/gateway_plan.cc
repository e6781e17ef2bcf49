/*
 * Builds the console's gateway preview and journal documents without running a command. The
 * preview normalizes and validates the spec, picks the capabilities for its mode or platform, and
 * takes firewall commands from the same install plan builder a gateway state is given to. Members
 * are collected in a sorted JSON object first and then moved to an ordered one, where the spec and
 * the commands keep their own member order. The status document depends only on the journal file,
 * and both kinds of document are printed by the same text function.
 */
#include "desktop/network/gateway/gateway_plan.h"

#include <filesystem>

#include "desktop/foundation/config_json.h"
#include "desktop/network/gateway/gateway_backend.h"
#include "desktop/network/gateway/gateway_journal.h"
#include "desktop/network/gateway/gateway_unix_rules.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

using PlanJson = nlohmann::ordered_json;

// A command as the preview prints it: the program by its bare name.
PlanJson CommandJSON(const gatewayCommand& command) {
  // Only the last path component is kept, so /sbin/ip would print as ip. The stdin member appears
  // only for a command that has input.
  PlanJson out;
  out["program"] = std::filesystem::path(command.Program).filename().string();
  out["args"] = command.Args;
  if (!command.Input.empty()) out["stdin"] = command.Input;
  return out;
}

// A key-value map: members in lexical order, as a sorted map prints them.
PlanJson Sorted(const nlohmann::json& map) { return jsontext::ParseOrdered(jsontext::Dump(map)); }

}  // namespace

Result<PlanJson> gatewayPlan(gatewaySpec spec) {
  spec.config = normalizedGatewayConfig(spec.config);
  if (Error err = validateGatewaySpec(spec)) return err;
  gatewayState preview;
  // The command builders take a gateway state, so the preview fills one in memory with the
  // placeholder owner; nothing here writes it to the state file.
  preview.owner = kGatewayPlaceholderOwner;
  preview.spec = spec;
  nlohmann::json doc;
  doc["preview_only"] = true;
  doc["owner_is_placeholder"] = true;
  doc["spec"] = nullptr;  // placed below, in its own member order
  const bool darwin = EqualFold(spec.platform, "darwin");
  doc["forwarding"] = {{"key", darwin ? "net.inet.ip.forwarding" : "net.ipv4.ip_forward"},
                       {"manage", spec.config.ManageForwarding}};
  doc["state_file"] = spec.config.StateFile;
  std::vector<gatewayCommand> firewall;
  bool routes = true;
  const std::string& mode = spec.config.Mode;
  if (mode == "paired_services") {
    doc["capabilities"] = {{"backend", "paired application transport"},
                           {"mutual_public_key_authentication", true},
                           {"raw_lan_forwarding", false}};
  } else if (mode == "routed") {
    // This branch adds no commands, so a routed preview shows an empty firewall array and the
    // return routes.
    doc["capabilities"] = {
        {"backend", "routed"}, {"host_forwarding_required", true}, {"return_route_on_lan_required", true}};
  } else if (spec.platform == "windows") {
    doc["capabilities"] = {{"backend", "WinNAT"},
                           {"requires_elevated_administrator", true},
                           {"requires_NetNat_module", true},
                           {"requires_no_existing_NAT", true},
                           {"maximum_source_prefixes", 1},
                           {"incoming_packet_scope_enforced_before_TUN", true}};
    doc["capability_check_required"] = true;
    // Leaves return_routes_if_absent out of the document altogether, rather than printing it as an
    // empty array.
    routes = false;
  } else {
    auto plan = gatewayInstallPlan(preview);
    if (!plan.ok()) return plan.error();
    // The install plan may hold route commands next to firewall ones. A route command built for an
    // empty prefix serves only to learn the route program's name, and entries that run that
    // program are skipped because the routes get their own member below.
    const std::string route_program = gatewayRouteCommand(preview, "", false).Program;
    for (const gatewayCommand& command : *plan) {
      if (command.Program != route_program) firewall.push_back(command);
    }
  }
  doc["firewall"] = nlohmann::json::array();
  if (routes) doc["return_routes_if_absent"] = nlohmann::json::array();
  // Sorting has to come before the spec and the commands are added, since a pass through the
  // sorted type would reorder their members too. The null "spec" has already reserved its lexical
  // place, and assigning to it keeps that place.
  PlanJson out = Sorted(doc);
  out["spec"] = gatewaySpecJSON(spec);
  if (routes) {
    for (const std::string& source : spec.config.AllowedSources) {
      out["return_routes_if_absent"].push_back(CommandJSON(gatewayRouteCommand(preview, source, false)));
    }
  }
  for (const gatewayCommand& command : firewall) out["firewall"].push_back(CommandJSON(command));
  return out;
}

Result<PlanJson> gatewayStatusDocument(const GatewayConfig& section) {
  const GatewayConfig c = normalizedGatewayConfig(section);
  auto present = gatewayStatePresent(c.StateFile);
  if (!present.ok()) return present.error();
  // A missing journal is a normal answer and not an error; a failed presence check or an
  // unreadable journal is returned as one.
  if (!*present) {
    return Sorted({{"journal_present", false}, {"live_health_checked", false}, {"state_file", c.StateFile}});
  }
  auto journal = readGatewayState(c.StateFile);
  if (!journal.ok()) return journal.error();
  PlanJson out;
  out["journal"] = gatewayStateJSON(*journal);
  out["live_health_checked"] = false;
  return out;
}

std::string gatewayJSONText(const PlanJson& document) {
  return EscapeJSONDocumentText(jsontext::Dump(document, 2)) + "\n";
}

}  // namespace velora
