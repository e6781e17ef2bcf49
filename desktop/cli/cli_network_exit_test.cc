#include "desktop/cli/cli_network_exit.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "desktop/cli/console.h"
#include "ternwick/host/network_exit_host.h"

namespace velora::cli {
namespace {

// The tree with a guard and a host factory that record what they were asked; the
// factory builds no host, so a command that gets that far ends "unsupported_platform".
class NetworkExitTree {
 public:
  NetworkExitTree() {
    console().root = std::make_unique<CLI::App>("corvel");
    console().runs.clear();
    createNetworkExitCommandWithHost(
        *console().root,
        [this] {
          ++hosts;
          return std::shared_ptr<ternwick::host::networkExitHost>();
        },
        [this] {
          ++acquired;
          return guardBusy ? Error::New("held by another process") : Error();
        },
        [this] { ++released; });
  }
  ~NetworkExitTree() {
    console().runs.clear();
    console().root.reset();
  }

  // The command's result: the parse error's or the run's text, "" for success.
  std::string Run(std::vector<std::string> args) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser's order
    CLI::App& root = *console().root;
    try {
      root.parse(reversed);
    } catch (const CLI::ParseError& e) {
      return e.what();
    }
    CLI::App* command = &root;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    auto run = console().runs.find(command);
    if (run == console().runs.end()) return "no run";
    return run->second().message();
  }

  int hosts = 0;
  int acquired = 0;
  int released = 0;
  bool guardBusy = false;
};

TEST(NetworkExitCommand, RefusalsBeforeTheGuardTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"network-exit", "run"}, "confirm platform sharing with --share-platform-pool"},
      {{"network-exit", "run", "--share-platform-pool", "--duration", "-5s"}, "invalid_options"},
      {{"network-exit", "run", "--share-platform-pool", "--duration", "soon"},
       "invalid argument \"soon\" for \"--duration\" flag: time: invalid duration \"soon\""},
      {{"network-exit", "resume"}, "invalid_options"},
      {{"network-exit", "login"}, "required flag(s) \"account\" not set"},
  };
  for (const Case& c : cases) {
    NetworkExitTree tree;
    EXPECT_EQ(tree.Run(c.args), c.want) << c.args.back();
    EXPECT_EQ(tree.acquired, 0) << c.args.back();
    EXPECT_EQ(tree.hosts, 0) << c.args.back();
  }
}

TEST(NetworkExitCommand, GuardAndHostTable) {
  struct Case {
    std::vector<std::string> args;
    bool guardBusy;
    std::string want;
    int acquired, hosts, released;
  } cases[] = {
      // Read-only commands take no guard.
      {{"network-exit", "identity"}, true, "unsupported_platform", 0, 1, 0},
      {{"network-exit", "status"}, true, "unsupported_platform", 0, 1, 0},
      // The others fail at a held guard before any host is built (and login reads no password).
      {{"network-exit", "logout"}, true, "already_running", 1, 0, 0},
      {{"network-exit", "login", "--account", "a@example.com"}, true, "already_running", 1, 0, 0},
      {{"network-exit", "stop"}, true, "already_running", 1, 0, 0},
      {{"network-exit", "resume", "--enabled=false"}, true, "already_running", 1, 0, 0},
      {{"network-exit", "run", "--share-platform-pool", "--duration", "30s"}, true, "already_running", 1, 0, 0},
      // A free guard is released again when no host can be built.
      {{"network-exit", "refresh"}, false, "unsupported_platform", 1, 1, 1},
      {{"network-exit", "resume", "--enabled"}, false, "unsupported_platform", 1, 1, 1},
  };
  for (const Case& c : cases) {
    NetworkExitTree tree;
    tree.guardBusy = c.guardBusy;
    EXPECT_EQ(tree.Run(c.args), c.want) << c.args[1];
    EXPECT_EQ(tree.acquired, c.acquired) << c.args[1];
    EXPECT_EQ(tree.hosts, c.hosts) << c.args[1];
    EXPECT_EQ(tree.released, c.released) << c.args[1];
  }
}

TEST(NetworkExitCommand, SubcommandsInTheirOrder) {
  NetworkExitTree tree;
  CLI::App* exit = console().root->get_subcommand("network-exit");
  std::vector<std::string> names;
  for (const CLI::App* sub : exit->get_subcommands({})) names.push_back(sub->get_name());
  EXPECT_EQ(names, (std::vector<std::string>{"check", "identity", "logout", "refresh", "login", "run", "status",
                                             "stop", "resume"}));
}

}  // namespace
}  // namespace velora::cli
