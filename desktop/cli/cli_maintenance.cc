// The maintenance commands: repair-network, config sample, config check and version,
// and the maintenance client that repairs saved network state before a connection's
// configuration is loaded.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "desktop/cli/cli_client.h"
#include "desktop/cli/console.h"
#include "desktop/cli/sample_file.h"
#include "desktop/foundation/config_json.h"
#include "desktop/foundation/os/single_instance.h"
#include "desktop/foundation/os/state_files.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/utf8_path.h"

namespace velora::cli {
namespace {

// The placeholder server of the sample file.
constexpr const char* kSampleServerHost = "vpn.example.invalid";

// Starts from the defaults and lets a loaded file replace them as a whole. An empty path keeps the
// defaults; with_command then puts the flags given on the command line on top.
Result<Config> loadMaintenanceConfig(bool with_command) {
  Console& c = console();
  Config config = DefaultConfig();
  // Loading is lenient because only maintenance follows: a configuration that would fail
  // validation can still supply its settings, and remote routes are not needed.
  LoadConfigOptions lenient;
  lenient.SkipRemoteRoutes = true;
  lenient.SkipValidation = true;
  const std::string& path = c.flags.config;
  std::error_code ec;
  // The default name may be missing or unreadable without an error, and the defaults then stand.
  // Any other path was chosen by the user, so its failure is returned. The test is on the text, so
  // "-c config.yaml" counts as the default.
  if (path == "config.yaml") {
    // symlink_status does not follow links, so a dangling link counts as present; loading it then
    // fails and the defaults remain.
    if (std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(path), ec))) {
      if (Result<Config> loaded = LoadConfigWithOptions(path, lenient); loaded.ok()) config = std::move(*loaded);
    }
  } else if (!path.empty()) {
    Result<Config> loaded = LoadConfigWithOptions(path, lenient);
    if (!loaded.ok()) return loaded.error();
    config = std::move(*loaded);
  }
  if (with_command) {
    if (!c.flags.lang.empty()) config.Language = normalizeClientLanguage(c.flags.lang);
    // Given separates a flag the user typed from its built-in default, which must not replace a
    // value of the file.
    if (c.Given("log")) config.LogFile = c.flags.log;
    if (c.Given("log-level")) config.LogLevel = c.flags.log_level;
  }
  return config;
}

// Yields a client even when the configuration cannot be loaded: the failure is logged and the
// defaults are used, because the recovery works on saved network state and must not depend on a
// good file.
std::shared_ptr<CliClient> newMaintenanceClient(bool with_command) {
  Result<Config> loaded = loadMaintenanceConfig(with_command);
  Config config = DefaultConfig();
  if (loaded.ok()) {
    config = std::move(*loaded);
  } else {
    logInfo(Pair("Connection settings unavailable. Recovering saved network state independently: %v",
                       "连接设置不可用。正在单独恢复已保存的网络状态：%v"),
            loaded.error());
  }
  // Overrides the language from the file or --lang, so the client speaks the language the console
  // already uses.
  if (with_command) config.Language = console().language;
  return CliClient::New(std::move(config));
}

// The line goes through "%s", so a percent sign in an error text is not taken for a format. Being
// noreturn, it lets callers use a result right after the failed case.
[[noreturn]] void FailWith(const std::string& line) {
  logError("%s", line);
  exitApplication(1);
}

// A dry run prints the planned repairs and returns before the recovery mark is touched. A real run
// sets the mark, prepares the managers, repairs, and clears the mark last; each failing step ends
// the process with exit code 1.
Error repairNetwork(bool dry_run, bool remove_unproven) {
  std::shared_ptr<CliClient> client = newMaintenanceClient(true);
  setGlobalClient(client);
  if (dry_run) {
    client->logWithLevel(kLogWarn, "NET", "%s", client->Text("client.repair_network_dry_run_begin"));
    Result<std::vector<std::string>> lines = client->previewResidualNetworkRepair();
    if (!lines.ok()) FailWith(client->Text("client.repair_network_failed", lines.error()));
    for (const std::string& line : *lines) client->logWithLevel(kLogInfo, "NET", "%s", line);
    client->logWithLevel(kLogInfo, "NET", "%s", client->Text("client.repair_network_dry_run_completed"));
    return Error();
  }
  // Set before the first change. A failure or crash further down therefore ends without the
  // removal below, and the need for recovery stays recorded.
  if (Error err = markStartupRecoveryRequired()) FailWith(err.message());
  client->logWithLevel(kLogWarn, "NET", "%s", client->Text("client.repair_network_begin"));
  if (Error err = client->startupRecovery()->prepareAdvancedManagers()) FailWith(err.message());
  if (Error err = client->repairResidualNetworkState(remove_unproven)) FailWith(client->Text("client.repair_network_failed", err));
  if (Error err = removeNetworkState(networkStatePath(kStartupRecoveryMarkerFile))) FailWith(err.message());
  // Cleared only once the marker file is gone, so the flag in memory does not run ahead of the
  // state on disk.
  processSingleInstance().setRecoveryPending(false);
  client->logWithLevel(kLogInfo, "NET", "%s", client->Text("client.repair_network_completed"));
  return Error();
}

Error createSampleConfig(const std::string& path, const LoadConfigOptions& overrides) {
  Config sample = DefaultConfig();
  sample.ServerHost = kSampleServerHost;
  sample.Username = "your-username";
  sample.Password = "enter-secret1";
  sample.LogFile = "corvel.log";
  sample.LocalNetworks = {"192.168.1.0/24", "192.168.10.0/24"};
  // Applied after the sample values, so tunnel flags on the command line win over them.
  applyTunnelOverrides(sample, overrides);
  return WriteNewFile(path, MarshalConfigFile(sample), ".velorix-sample-");
}

void addRepairNetwork(CLI::App& root) {
  CLI::App* repair = root.add_subcommand(
      "repair-network", Pair("Repair residual routes and DNS settings left by an abnormal exit", "修复异常退出后残留的路由和 DNS 设置"));
  // The parser writes into this bool after the function has returned. The run function below
  // shares ownership, which keeps the target alive until then; the other flag works the same way.
  auto dry_run = std::make_shared<bool>(false);
  repair->add_flag("--dry-run", *dry_run, Pair("Preview DNS and route repairs without applying them", "预览 DNS 和路由修复"));
  auto remove_unproven = std::make_shared<bool>(false);
  repair->add_flag(kRemoveUnprovenRoutesFlag, *remove_unproven,
                   Pair("Also remove routes left pending by a crash whose ownership cannot be proven (each is shown first)",
                        "同时移除崩溃后遗留、无法证明归属的待定路由（先逐条显示）"));
  console().runs[repair] = [dry_run, remove_unproven] { return repairNetwork(*dry_run, *remove_unproven); };
}

void addConfig(CLI::App& root) {
  Console& c = console();
  CLI::App* config = root.add_subcommand("config", Pair("Configuration management", "配置管理"));
  c.long_descriptions[config] = Pair("Manage SSTP client configuration files", "管理 SSTP 客户端配置文件");

  CLI::App* sample = config->add_subcommand("sample", Pair("Generate sample configuration file", "生成示例配置文件"));
  c.long_descriptions[sample] =
      Pair("Generate a sample configuration file with default values", "使用默认值生成示例配置文件");
  auto args = std::make_shared<std::vector<std::string>>();
  // Takes any number of paths, and extras are allowed too, but only the first is used; with none
  // the name is corvel.json.
  sample->add_option("path", *args, "")->expected(0, -1);
  sample->allow_extras();
  c.runs[sample] = [args] {
    const std::string path = args->empty() ? "corvel.json" : args->front();
    if (Error err = createSampleConfig(path, cliTunnelOptions())) {
      return Error::New(Sprintf(Pair("Could not create sample configuration: %v", "创建示例配置文件失败：%v"), err));
    }
    logInfo(Pair("Sample configuration created: %s", "示例配置文件已创建：%s"), path);
    return Error();
  };

  CLI::App* check = config->add_subcommand("check", Pair("Validate configuration without changing the network", "检查配置，不更改网络"));
  c.runs[check] = [] {
    // Unlike the maintenance loader, this one has no fallback: a missing or bad file is the
    // command's error, also under the default name.
    Result<Config> loaded = LoadConfigWithOptions(console().flags.config, cliTunnelOptions());
    if (!loaded.ok()) return loaded.error();
    std::cout << "Client configuration is valid." << std::endl;
    return Error();
  };
}

void addVersion(CLI::App& root) {
  Console& c = console();
  CLI::App* version = root.add_subcommand("version", Pair("Show version information", "显示版本信息"));
  c.long_descriptions[version] =
      Pair("Display version, build time and git commit information", "显示版本、构建时间和 Git 提交");
  c.runs[version] = [] {
    logInfo("%s", TranslateGlobal("main.version_info", build::kVersion));
    logInfo("%s", TranslateGlobal("main.build_time", build::BuildTime()));
    logInfo(Pair("Git commit: %s", "Git 提交：%s"), build::GitCommit());
    return Error();
  };
}

}  // namespace

// Runs before the real configuration is loaded, so a broken file cannot keep saved network state
// from being recovered. The client is made global first, and the result of the recovery is the
// caller's to handle.
Error runStartupRecoveryBeforeConfigLoad(bool with_command) {
  std::shared_ptr<CliClient> client = newMaintenanceClient(with_command);
  setGlobalClient(client);
  return runStartupRecoveryIfNeeded(processSingleInstance(), client->startupRecovery());
}

// Nothing runs here. Each helper stores its run function in console().runs under the pointer of
// its subcommand, to be called after parsing.
void addMaintenanceCommands(CLI::App& root) {
  addRepairNetwork(root);
  addConfig(root);
  addVersion(root);
}

}  // namespace velora::cli
