// testpeer: the test peer as a program, for the demo and the benchmark.
//
//   testpeer --listen IP [--port N] --cert FILE --key FILE [--make-cert]
//                   --user NAME --password-file FILE [--tun NAME] [--mtu N]
//                   [--client-ip IP] [--server-ip IP] [--ipv6] [--binding-file FILE]
//                   [--gateway-binding-file FILE]
//
// With --make-cert, a self-signed certificate for the listen address is written to
// --cert/--key first. The password is read from a file (never from the command line,
// where other users could see it). Prints "listening on IP:PORT" and one line per
// session event; runs until SIGINT or SIGTERM. With --binding-file, the TLS exporter value
// of each accepted session (its route-sync binding) replaces the file's content; with
// --gateway-binding-file, its gateway heartbeat binding does the same.
#include <signal.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "testpeer/test_certificate.h"
#include "testpeer/test_peer.h"

namespace {

using velora::testpeer::TestPeer;
using velora::testpeer::TestPeerOptions;
using velora::testpeer::TestPeerStatus;

int Usage(const std::string& why) {
  std::cerr << "testpeer: " << why << "\n"
            << "usage: testpeer --listen IP [--port N] --cert FILE --key FILE [--make-cert]\n"
               "                --user NAME --password-file FILE [--tun NAME] [--mtu N]\n"
               "                [--client-ip IP] [--server-ip IP] [--ipv6] [--binding-file FILE]\n"
               "                [--gateway-binding-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool make_cert = false;
  bool ipv6 = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--make-cert") {
      make_cert = true;
    } else if (a == "--ipv6") {
      ipv6 = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      args[a.substr(2)] = argv[++i];
    } else {
      return Usage("unexpected argument " + a);
    }
  }
  for (const char* required : {"listen", "cert", "key", "user", "password-file"}) {
    if (!args.count(required)) return Usage(std::string("missing --") + required);
  }
  TestPeerOptions options;
  options.listen_address = args["listen"];
  options.ipv6 = ipv6;
  options.cert_file = args["cert"];
  options.key_file = args["key"];
  options.username = args["user"];
  options.tun_name = args.count("tun") ? args["tun"] : "";
  try {
    if (args.count("port")) options.port = std::stoi(args["port"]);
    if (args.count("mtu")) options.mtu = std::stoi(args["mtu"]);
  } catch (const std::exception&) {
    return Usage("--port and --mtu take numbers");
  }
  if (args.count("client-ip")) options.client_ip = args["client-ip"];
  if (args.count("server-ip")) options.server_ip = args["server-ip"];
  std::ifstream password_file(args["password-file"]);
  if (!password_file || !std::getline(password_file, options.password)) return Usage("cannot read the password file");

  if (make_cert) {
    if (velora::Error err = velora::testpeer::WriteSelfSignedCertificate(options.listen_address, options.cert_file,
                                                                         options.key_file)) {
      std::cerr << "testpeer: " << err.message() << "\n";
      return 1;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits the mask

  auto peer = TestPeer::Start(options);
  if (!peer.ok()) {
    std::cerr << "testpeer: " << peer.error().message() << "\n";
    return 1;
  }
  std::cout << "listening on " << options.listen_address << ":" << (*peer)->port() << std::endl;

  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    TestPeerStatus last;
    while (!stop) {
      (*peer)->WaitFor([&](const TestPeerStatus& s) {
        return stop || s.sessions != last.sessions || s.forwarding != last.forwarding || s.ended != last.ended;
      }, std::chrono::milliseconds(500));
      TestPeerStatus now = (*peer)->status();
      if (now.sessions != last.sessions) {
        for (const auto& [option, value] : {std::pair<std::string, std::string>{"binding-file", now.route_binding},
                                            {"gateway-binding-file", now.gateway_binding}}) {
          if (!args.count(option)) continue;
          const std::string temporary = args[option] + ".tmp";
          std::ofstream(temporary) << value;
          std::rename(temporary.c_str(), args[option].c_str());
        }
        std::cout << "session " << now.sessions << " accepted" << std::endl;
      }
      if (now.forwarding && !last.forwarding) std::cout << "session forwarding (authenticated, bound, IPCP open)" << std::endl;
      if (now.ipv6 && !last.ipv6) std::cout << "session forwarding IPv6 (IPv6CP open, router advertisement sent)" << std::endl;
      if (now.ended && !last.ended) {
        std::cout << "session ended" << (now.error.empty() ? "" : ": " + now.error) << std::endl;
      }
      last = now;
    }
  });
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  stop = true;
  (*peer)->Stop();
  reporter.join();
  std::cout << "stopped" << std::endl;
  return 0;
}
