// service_doubles: the client's outside services as a program, for the labs
// (scripts/lab.sh). The same doubles the tests use in process.
//
//   service_doubles control --account ID --device ID --password-file FILE
//                           --binding-file FILE --routes-file FILE --ca-out FILE
//                           [--assigned-ip IP] [--valid-for SECONDS]
//   service_doubles exit --service-address IP --relay-client-address IP [--relay-exit-address IP]
//                        --client-password-file FILE --dir DIR
//
// control: the control service on 127.0.0.1 (of the namespace it runs in), with its
// enrollment endpoint (it registers the device ID, the first line of --password-file
// as its password and --assigned-ip as its address), its gateway endpoints (every
// reported LAN route is approved; heartbeats every 2 s, leases of 6 s) and its
// route-grant endpoint. The grant is bound to the TLS session whose exporter value the test
// peer writes to --binding-file; the device's credentials are "device_<ID>" and the
// first line of --password-file. The granted routes are the lines "ID CIDR" of
// --routes-file, read again whenever it changes (a missing file grants nothing). The
// double's CA certificate is written to --ca-out. Prints "listening on URL", then one
// line per change of the routes and per gateway heartbeat; runs until SIGINT or SIGTERM.
//
// exit: what a network exit meets on the internet: the account and control services
// on 127.0.0.1 (the lab forwards --service-address to it; their certificate names that
// address) with the account alice/secret, and the pair relay on --relay-exit-address
// (default --service-address) for the exit and --relay-client-address for remote clients. One remote account is leased
// to the exit: alice with the first line of --client-password-file, at 10.0.0.2. When a
// client reaches the relay the control service tells the exit to open its session. DIR
// receives ca.pem (the services' CA) and the relay's certificates relay-exit.pem and
// relay-client.pem. Prints "relay client port N", then "listening on URL", then each
// session report the exit sends; runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/control_enrollment_endpoint.h"
#include "testsupport/control_gateway_endpoints.h"
#include "testsupport/control_route_grants.h"
#include "testsupport/exit_account_endpoints.h"
#include "testsupport/exit_control_endpoints.h"
#include "internal/runtime/format.h"
#include "internal/vpncore/mschapv2.h"
#include "testpeer/relay_double.h"
#include "testpeer/test_certificate.h"
#include "testsupport/https_service_double.h"

namespace {

using velora::testsupport::ControlEnrollmentEndpoint;
using velora::testsupport::ControlGatewayEndpoints;
using velora::testsupport::ControlRouteGrants;
using velora::testsupport::EnrollmentAnswer;
using velora::testsupport::GrantedRoute;
using velora::testsupport::HttpsServiceDouble;

constexpr auto kRoutesPoll = std::chrono::milliseconds(200);

int Usage(const std::string& why) {
  std::cerr << "service_doubles: " << why << "\n"
            << "usage: service_doubles control --account ID --device ID --password-file FILE\n"
               "                       --binding-file FILE --routes-file FILE --ca-out FILE\n"
               "                       [--assigned-ip IP] [--valid-for SECONDS]\n"
               "       service_doubles exit --service-address IP --relay-client-address IP\n"
               "                       [--relay-exit-address IP] --client-password-file FILE --dir DIR\n";
  return 2;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The routes of a routes file ("ID CIDR" a line; other lines are skipped).
std::vector<GrantedRoute> ParseRoutes(const std::string& text, const std::string& account) {
  std::vector<GrantedRoute> routes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    GrantedRoute route;
    if (fields >> route.id >> route.cidr) {
      route.kind = "lan";
      route.account_id = account;
      routes.push_back(route);
    }
  }
  return routes;
}

// The grant's configuration version for a routes file: 64 hex digits that change with it.
std::string VersionOf(const std::string& text) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(text));
  return std::string(48, '0') + hex;
}

// Blocks SIGINT and SIGTERM in every thread; the caller waits for them with sigwait.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int RunControl(std::map<std::string, std::string>& args) {
  for (const char* required : {"account", "device", "password-file", "binding-file", "routes-file", "ca-out"}) {
    if (!args.count(required)) return Usage(std::string("missing --") + required);
  }
  std::ifstream password_file(args["password-file"]);
  std::string password;
  if (!password_file || !std::getline(password_file, password)) return Usage("cannot read the password file");
  int valid_for = 15;
  try {
    if (args.count("valid-for")) valid_for = std::stoi(args["valid-for"]);
  } catch (const std::exception&) {
    return Usage("--valid-for takes a number");
  }
  const sigset_t signals = BlockStopSignals();

  velora::tunneltest::TestPki pki;
  std::error_code copied;
  std::filesystem::copy_file(pki.ca_file(), args["ca-out"], std::filesystem::copy_options::overwrite_existing, copied);
  if (copied) {
    std::cerr << "service_doubles: cannot write " << args["ca-out"] << ": " << copied.message() << "\n";
    return 1;
  }
  HttpsServiceDouble service(pki);
  const std::string assigned_ip = args.count("assigned-ip") ? args["assigned-ip"] : "10.0.0.2";
  ControlEnrollmentEndpoint enrollment(service);
  EnrollmentAnswer answer;
  answer.deviceID = args["device"];
  answer.fixedIP = assigned_ip;
  answer.password = password;
  enrollment.Answer(answer);
  const std::string binding_file = args["binding-file"];
  ControlRouteGrants grants(service, {args["account"], args["device"], "device_" + args["device"], password, assigned_ip},
                            [binding_file] { return ReadAll(binding_file); });
  ControlGatewayEndpoints gateway(service, args["account"], args["device"]);
  gateway.SetHeartbeatTimes(2, 6);
  grants.SetValidFor(valid_for);
  grants.SetRoutes({}, VersionOf(""));
  std::cout << "listening on " << service.base_url() << std::endl;

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    std::string last;
    size_t heartbeats_shown = 0;
    while (!stop) {
      const std::string text = ReadAll(args["routes-file"]);
      if (text != last) {
        std::vector<GrantedRoute> routes = ParseRoutes(text, args["account"]);
        std::cout << "granting " << routes.size() << " route(s):";
        for (const GrantedRoute& r : routes) std::cout << " " << r.cidr;
        std::cout << std::endl;
        grants.SetRoutes(std::move(routes), VersionOf(text));
        last = text;
      }
      gateway.ApproveAll();  // an administrator who approves every report at once
      const std::vector<std::string> heartbeats = gateway.heartbeats();
      for (size_t i = heartbeats_shown; i < heartbeats.size(); ++i) {
        std::cout << "gateway heartbeat " << i + 1 << ": " << heartbeats[i] << std::endl;
      }
      heartbeats_shown = heartbeats.size();
      std::this_thread::sleep_for(kRoutesPoll);  // a file has no change signal worth a dependency
    }
  });
  int received = 0;
  sigwait(&signals, &received);
  stop = true;
  watcher.join();
  service.Stop();
  return 0;
}

int RunExit(std::map<std::string, std::string>& args) {
  for (const char* required : {"service-address", "relay-client-address", "client-password-file", "dir"}) {
    if (!args.count(required)) return Usage(std::string("missing --") + required);
  }
  const std::string service_address = args["service-address"], dir = args["dir"];
  // The exit dials the relay only at a public address: a lab gives it one of its own.
  const std::string relay_exit_address =
      args.count("relay-exit-address") ? args["relay-exit-address"] : service_address;
  const std::string client_password = FirstLine(args["client-password-file"]);
  auto hash = velora::vpncore::NtPasswordHash(client_password);
  if (client_password.empty() || !hash.ok()) return Usage("cannot read the client password file");
  std::string verifier;
  for (uint8_t b : *hash) verifier += velora::Sprintf("%02x", b);
  const sigset_t signals = BlockStopSignals();

  velora::tunneltest::TestPki pki({service_address});
  std::error_code copied;
  std::filesystem::copy_file(pki.ca_file(), dir + "/ca.pem", std::filesystem::copy_options::overwrite_existing, copied);
  for (const auto& [address, name] : {std::pair{relay_exit_address, "relay-exit"},
                                      std::pair{args["relay-client-address"], "relay-client"}}) {
    if (copied) break;
    if (velora::Error e = velora::testpeer::WriteSelfSignedCertificate(address, dir + "/" + name + ".pem",
                                                                        dir + "/" + name + ".key")) {
      std::cerr << "service_doubles: " << e.message() << "\n";
      return 1;
    }
  }
  if (copied) {
    std::cerr << "service_doubles: cannot write into " << dir << ": " << copied.message() << "\n";
    return 1;
  }
  HttpsServiceDouble service(pki);
  velora::testsupport::ExitAccountSettings account;
  account.middle_host = service_address;
  account.middle_port = service.port();
  account.sstp_token = "device-token";  // what the control double expects
  velora::testsupport::ExitAccountEndpoints accounts(service, account);
  velora::testsupport::ExitControlEndpoints controls(service);
  controls.SetAccounts(R"([{"lease_id":"lease-1","account_id":"acct-1","username":"alice",)"
                       R"("password_verifier":"nt-hash:)" + verifier +
                       R"(","auth_protocol":"mschapv2","assigned_ip":"10.0.0.2","server_ip":"10.0.0.1",)"
                       R"("dns_servers":["10.0.0.1"],"max_sessions":1,"expires_at":"2099-01-01T00:00:00Z"}])");

  velora::testpeer::RelayDoubleOptions relay_options;
  relay_options.exit_cert_file = dir + "/relay-exit.pem";
  relay_options.exit_key_file = dir + "/relay-exit.key";
  relay_options.client_cert_file = dir + "/relay-client.pem";
  relay_options.client_key_file = dir + "/relay-client.key";
  relay_options.exit_address = relay_exit_address;
  relay_options.client_address = args["relay-client-address"];
  auto relay = velora::testpeer::RelayDouble::Start(relay_options);
  if (!relay.ok()) {
    std::cerr << "service_doubles: relay: " << relay.error().message() << "\n";
    return 1;
  }
  velora::testpeer::RelayDouble& pair_relay = **relay;
  pair_relay.OnClient([&] {
    controls.QueueCommand(
        R"({"command":"SSTP_SESSION_OPEN","session_id":"sess-1","lease_id":"lease-1","account_id":"acct-1",)"
        R"("gateway_id":"gateway-1","device_id":"device-1","assigned_ip":"10.0.0.2","username":"alice",)"
        R"("middle_data_host":")" + relay_exit_address + R"(","middle_data_port":)" +
        std::to_string(pair_relay.exit_port()) +
        R"(,"one_time_token":"ott-1","expires_in_ms":15000,"stream_type":"sstp","public_certificate_sha256":")" +
        pair_relay.client_certificate_hex() + "\"}");
  });
  std::cout << "relay client port " << pair_relay.client_port() << std::endl;
  std::cout << "listening on " << service.base_url() << std::endl;

  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    size_t shown = 0;
    while (!stop) {
      const std::vector<std::string> reports = controls.reports();
      for (size_t i = shown; i < reports.size(); ++i) std::cout << "session report: " << reports[i] << std::endl;
      shown = reports.size();
      std::this_thread::sleep_for(kRoutesPoll);
    }
  });
  int received = 0;
  sigwait(&signals, &received);
  stop = true;
  reporter.join();
  pair_relay.Stop();
  service.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("name a double");
  const std::string double_name = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return Usage("unexpected argument " + a);
    args[a.substr(2)] = argv[++i];
  }
  if (double_name == "control") return RunControl(args);
  if (double_name == "exit") return RunExit(args);
  return Usage("unknown double " + double_name);
}
