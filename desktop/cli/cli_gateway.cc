// The console's `gateway` command: a preview of what the LAN gateway would change on a
// platform, a read of its journal, recovery of what a stopped gateway left, and the
// pairing identity's public key.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "desktop/cli/console.h"
#include "desktop/gui/gui_data_dir.h"
#include "desktop/managed/lanpair/identity.h"
#include "desktop/network/gateway/gateway_manager.h"
#include "desktop/network/gateway/gateway_plan.h"
#include "desktop/network/gateway/gateway_reports.h"
#include "desktop/network/gateway/gateway_route_check.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"
#include "internal/netio/dialer.h"
#include "internal/runtime/format.h"

namespace velora::cli {
namespace {


// Called inside the run callbacks, not while commands are registered, because the configuration
// path comes from a parsed global flag.
Result<Config> LoadGatewayConfig() { return LoadConfigWithOptions(console().flags.config, LoadConfigOptions{}); }

// Takes the whole Result so callers can pass a builder's return value straight in; a failed one
// prints nothing and its error is returned.
Error PrintDocument(const Result<nlohmann::ordered_json>& document) {
  if (!document.ok()) return document.error();
  // Flushing first brings a write error to light before the stream is tested on the next line.
  std::cout << gatewayJSONText(*document) << std::flush;
  return std::cout ? Error() : Error::New("cannot write the gateway document");
}

// The platform defaults to windows whatever system the command runs on. The other fields stay
// empty when not given and are passed on like that.
struct PlanFlags {
  std::string tun;
  std::string vpn_ip;
  std::string tunnel_ipv6;
  std::string platform = "windows";
};

void addPlan(CLI::App& gateway) {
  CLI::App* plan = gateway.add_subcommand("plan", Pair("Print a plan without changing host networking", "输出方案，不更改主机网络"));
  auto flags = std::make_shared<PlanFlags>();
  plan->add_option("--tun", flags->tun, Pair("Negotiated VPN interface name for preview", "预览用的隧道网卡名称"));
  plan->add_option("--vpn-ip", flags->vpn_ip, Pair("Negotiated VPN IPv4 address for preview", "预览用的隧道 IPv4 地址"));
  plan->add_option("--tunnel-ipv6", flags->tunnel_ipv6,
                   Pair("Negotiated tunnel IPv6 address for preview", "预览用的隧道 IPv6 地址"));
  plan->add_option("--platform", flags->platform,
                   Pair("Target backend: linux, darwin or windows", "目标后端：linux、darwin 或 windows"))
      ->capture_default_str();
  // The callback shares ownership of the flags, which must outlive this function because parsing
  // writes into them later.
  console().runs[plan] = [flags] {
    Result<Config> config = LoadGatewayConfig();
    if (!config.ok()) return config.error();
    // The values are matched by position: the platform goes before the three tunnel values here,
    // although it is the last field of PlanFlags.
    return PrintDocument(
        gatewayPlan(gatewaySpec{config->Gateway, flags->platform, flags->tun, flags->vpn_ip, flags->tunnel_ipv6}));
  };
}

struct ReportFlags {
  std::string control_url;
  std::string ca_cert;
};

// Registers either of two commands: `list` false submits routes, true lists reports. It selects
// the description here and is handed to gatewayReports at run time.
void addReports(CLI::App& gateway, const std::string& name, bool list) {
  CLI::App* command = gateway.add_subcommand(
      name, list ? "List this registered device's LAN route reports"
                 : "Submit configured LAN routes for administrator approval without changing networking");
  auto flags = std::make_shared<ReportFlags>();
  command->add_option("--control-url", flags->control_url,
                      "Control API base URL (HTTPS; HTTP only for localhost or a literal loopback address)");
  command->add_option("--ca-cert", flags->ca_cert, "Optional control API CA PEM; defaults to the saved client CA");
  console().runs[command] = [flags, list] {
    Result<Config> config = LoadGatewayConfig();
    // Replaces the loader's own error with a fixed text, unlike the other commands here, which
    // return that error as it is.
    if (!config.ok()) return Error::New("cannot load client configuration; verify its syntax and required settings");
    gatewayReportOptions options;
    // The flag overrides the file; a URL named nowhere is missing, not malformed.
    options.ControlURL = !flags->control_url.empty() ? flags->control_url : configuredGatewayControlURL(*config);
    if (options.ControlURL.empty()) {
      return Error::New("no control API address: set gateway.control_url in the configuration or pass --control-url");
    }
    options.CACert = flags->ca_cert;
    auto [result, err] = gatewayReports(console().ctx, *config, options, list);
    // A result and an error can arrive together. With no routes there is nothing to show and the
    // error is returned at once; with, say, two routes and an error, both routes are printed first
    // and the error is returned at the end, so the command still fails.
    if (err && result.Routes.empty()) return err;
    std::cout << gatewayJSONText(gatewayReportResultJSON(result)) << std::flush;
    // This message takes precedence over `err`, since the user has not seen the result and must
    // know that the server may already have changed.
    if (!std::cout) return Error::New("cannot write gateway report result; successful server changes were not rolled back");
    return err;
  };
}

// Turns the VPN server's host name into the list of addresses that the route check compares with.
// A failed lookup is an error, not an empty list.
Result<std::vector<netaddr::IPAddr>> ServerAddresses(const std::string& host) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike; naming one socket type keeps the resolver from repeating an
  // address for each type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port merely completes the lookup, as the loop below reads addresses and no ports. The
  // deadline is five seconds from now.
  auto list = LookUpHost(console().ctx, host, "443", hints, Clock::now() + std::chrono::seconds(5));
  if (!list.ok()) return Errorf("resolve VPN server before checking routes: %w", list.error());
  std::vector<netaddr::IPAddr> out;
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    std::optional<netaddr::IPAddr> address;
    if (a->ai_family == AF_INET) {
      address = netaddr::IPAddrFromBytes(
          {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr), 4});
    } else if (a->ai_family == AF_INET6) {
      address = netaddr::IPAddrFromBytes(
          {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr), 16});
    }
    // An entry of another family leaves `address` empty and is skipped.
    if (address) out.push_back(*address);
  }
  return out;
}

void addRouteCheck(CLI::App& gateway) {
  CLI::App* check = gateway.add_subcommand(
      "routes-check", Pair("Check local-network and VPN-server conflicts before adding remote routes",
                           "添加远程路由前检查本地网络与隧道服务端冲突"));
  auto tun = std::make_shared<std::string>();
  auto cidrs = std::make_shared<std::vector<std::string>>();
  // An option bound to a shared string; it stays empty when the flag is not given, and the
  // validation receives it in that form.
  check->add_option("--tun", *tun, Pair("Actual connected VPN interface", "实际已连接的隧道接口"));
  check->add_option("--cidr", *cidrs, Pair("Target IP CIDRs, separated by commas", "目标 IP CIDR，用逗号分隔"))
      ->delimiter(',');
  console().runs[check] = [tun, cidrs] {
    Result<Config> config = LoadGatewayConfig();
    if (!config.ok()) return config.error();
    auto interfaces = listGatewayInterfaces();
    if (!interfaces.ok()) return interfaces.error();
    auto servers = ServerAddresses(config->ServerHost);
    if (!servers.ok()) return servers.error();
    // Configuration, interfaces and server addresses must all be available by now; a failure in
    // any of them has already ended the run.
    if (Error err = validateRemoteGatewayRoutes(*cidrs, *tun, *interfaces, *servers)) return err;
    // The conflict values can be constants because a conflict reported by the validation returns
    // above and never gets here.
    nlohmann::json doc = {{"local_network_conflicts", false},
                          {"note", "Check existing OS routes before adding; this does not inspect policy routing or "
                                   "install routes."},
                          {"routes_installed", false},
                          {"target_cidrs", *cidrs},
                          {"tun", *tun},
                          {"vpn_server_conflicts", false}};
    // PrintDocument needs ordered JSON, so the document is dumped and parsed again. The plain json
    // type keeps its keys sorted, and the ordered copy preserves that order.
    return PrintDocument(jsontext::ParseOrdered(jsontext::Dump(doc)));
  };
}

void addPairing(CLI::App& gateway) {
  CLI::App* pairing = gateway.add_subcommand("pairing", Pair("Manage the local LAN pairing identity", "管理本地 LAN 配对身份"));
  // Keyed by the command's pointer; the help formatter prefers this text to the short description.
  console().long_descriptions[pairing] =
      Pair("Generate or show the public identity for this operating-system user. Use the same user that runs the "
           "gateway or visitor profile. Update the owner-protected pairing configuration while disconnected.",
           "生成或显示当前系统用户的公开身份。使用运行网关或访问端配置的同一用户，断开连接后再修改仅限所有者访问的配对配置。");
  CLI::App* key = pairing->add_subcommand(
      "public-key", Pair("Print the local Ed25519 public key for pairing", "输出用于配对的本地 Ed25519 公钥"));
  // The identity is the desktop program's, made on first use; no configuration is read.
  console().runs[key] = [] {
    Result<std::string> text = lanPairPublicKeyText(guiDataDirectory());
    if (!text.ok()) return text.error();
    std::cout << *text << std::endl;
    return Error();
  };
}

void addRecoverAndStatus(CLI::App& gateway) {
  CLI::App* recover = gateway.add_subcommand(
      "recover", Pair("Remove this instance's journaled rules after it has stopped", "此实例停止后移除日志中记录的网络规则"));
  // Unlike status, this acts on the host. The manager is built from the loaded Gateway section, so
  // the chosen configuration decides what it works on.
  console().runs[recover] = [] {
    Result<Config> config = LoadGatewayConfig();
    if (!config.ok()) return config.error();
    GatewayManager manager(config->Gateway);
    if (Error err = manager.Recover()) return err;
    // Reached only when Recover returned no error.
    std::cout << "Gateway recovery complete (no recorded rules remain)." << std::endl;
    return Error();
  };
  CLI::App* status = gateway.add_subcommand("status", Pair("Read the journal; this is not a live health check", "查看日志记录"));
  console().runs[status] = [] {
    Result<Config> config = LoadGatewayConfig();
    if (!config.ok()) return config.error();
    return PrintDocument(gatewayStatusDocument(config->Gateway));
  };
}

}  // namespace

// The gateway command gets no run callback of its own, so its help shows the [command] usage line
// alone. The order of the calls does not affect help, which sorts subcommands by name.
void addGatewayCommand(CLI::App& root) {
  CLI::App* gateway =
      root.add_subcommand("gateway", Pair("Preview, inspect or recover this client's LAN gateway", "预览、检查或修复此客户端的 LAN 网关"));
  addPlan(*gateway);
  addRouteCheck(*gateway);
  addReports(*gateway, "report", false);
  addReports(*gateway, "reports", true);
  addPairing(*gateway);
  addRecoverAndStatus(*gateway);
}

}  // namespace velora::cli
