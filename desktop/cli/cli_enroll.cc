/*
 * Registers the enroll command and carries its run from parsed flags to a printed result. Parsing
 * fills option values shared with a callback stored in the console's runs table; the callback
 * copies them, picks a token stream and calls enrollDevice. Without --invitation that stream is
 * std::cin. With it, the invitation file is read, checked against the flags and shown, and only a
 * typed yes lets its values replace the copied options and its token feed a string stream. Errors
 * travel back as return values, so a failure at any step ends the run before a result is printed.
 */
#include "desktop/cli/cli_enroll.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "desktop/cli/cli_root.h"
#include "desktop/cli/console.h"
#include "internal/netaddr/host_port.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"
#include "internal/runtime/utf8_path.h"

namespace velora::cli {
namespace {

// The answer line is short: "yes" and some white space.
constexpr size_t kAnswerLimit = 64;

// Shared by every failure in readCLIInvitation, so the user sees the same text for a missing,
// oversized or undecodable file.
Error InvitationUnreadable() {
  return Error::New(Pair("Cannot read a valid device invitation file.", "无法读取有效的设备邀请文件。"));
}

// One line up to and including its line feed, at most kAnswerLimit bytes; nothing when
// the input ends or the limit passes first.
std::optional<std::string> ReadAnswer(std::istream& in) {
  std::string line;
  // The line feed counts towards the limit: 63 characters plus a line feed are accepted, while 64
  // characters without one give no answer.
  while (line.size() < kAnswerLimit) {
    const int c = in.get();
    // Input that ends without a line feed is no answer, even if the bytes so far spell yes.
    if (c == std::char_traits<char>::eof()) return std::nullopt;
    line.push_back(static_cast<char>(c));
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// Takes the bare flag name, since the message adds the dashes: "host" gives "--invitation
// conflicts with --host."
Error Conflict(const char* flag) {
  return Error::New(Sprintf(Pair("--invitation conflicts with --%s.", "--invitation 与 --%s 冲突。"), flag));
}

}  // namespace

Result<GUIDeviceInvitation> readCLIInvitation(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path file = PathFromUtf8(path);
  // Checked before opening, because opening something like a named pipe could block. The
  // error_code overload reports failure through ec instead of throwing.
  if (!std::filesystem::is_regular_file(std::filesystem::status(file, ec)) || ec) return InvitationUnreadable();
  std::ifstream in(file, std::ios::binary);
  if (!in) return InvitationUnreadable();
  // One byte beyond the limit makes an oversized file visible. With the header's 16384, the buffer
  // holds 16385 bytes: a file of exactly 16384 passes, and a count of 16385 means there was too
  // much.
  std::string bytes(kDeviceInvitationLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case here, so
  // only bad() counts as a read error.
  if (in.bad() || static_cast<size_t>(in.gcount()) > kDeviceInvitationLimit) return InvitationUnreadable();
  // Drops the unused zero bytes so the decoder sees just what was read.
  bytes.resize(static_cast<size_t>(in.gcount()));
  // What was read must still be a regular file of that size (nothing swapped in between).
  if (!std::filesystem::is_regular_file(std::filesystem::status(file, ec)) || ec) return InvitationUnreadable();
  Result<std::optional<GUIDeviceInvitation>> decoded = decodeDeviceInvitation(bytes);
  // Decoding can fail or succeed with an empty optional; both are refused. ok() must be tested
  // first, before the value is touched.
  if (!decoded.ok() || !decoded->has_value()) return InvitationUnreadable();
  return std::move(**decoded);
}

// Every error return comes before the assignments at the end, so `options` is unchanged unless the
// user confirmed.
Result<std::string> reviewCLIInvitation(const EnrollFlagsGiven& given, std::istream& in, std::ostream& out,
                                        const std::string& path, enrollmentOptions* options) {
  // Tested first so that nobody reviews and confirms an invitation only to learn that the output
  // path is missing.
  if (options->Output.empty()) {
    return Error::New(Pair("Choose a new configuration file with --output.", "请用 --output 指定要新建的配置文件。"));
  }
  Result<GUIDeviceInvitation> invitation = readCLIInvitation(path);
  if (!invitation.ok()) return invitation.error();
  const GUIDeviceInvitation& inv = *invitation;
  const std::string invitedName = inv.name.value_or("");
  // --token-file conflicts whatever its value, as the invitation brings its own token. The flags
  // below conflict only when they differ: --port 8443 passes if the invitation also says 8443.
  // Text is compared exactly.
  if (given.tokenFile) return Conflict("token-file");
  if (given.controlURL && options->ControlURL != inv.controlURL) return Conflict("control-url");
  if (given.account && options->Account != inv.accountID) return Conflict("account");
  if (given.host && options->Host != inv.server) return Conflict("host");
  if (given.port && options->Port != inv.port) return Conflict("port");
  if (given.name && !invitedName.empty() && options->Name != invitedName) return Conflict("name");

  std::string name = invitedName;
  // An absent and an empty invited name are treated alike. Only then is --name used, and only
  // after it passes validation.
  if (name.empty()) {
    if (!enrollmentLabelValid(options->Name)) {
      return Error::New(Pair("This invitation needs a device name. Set it with --name.",
                             "这份邀请需要设备名称，请用 --name 指定。"));
    }
    name = options->Name;
  }
  const std::string server = netaddr::JoinHostPort(inv.server, std::to_string(inv.port));
  out << Sprintf(Pair("Control address: %s\nTunnel server: %s\nAccount: %q\nDevice name: %q\n",
                      "控制地址：%s\n隧道服务器：%s\n账号：%q\n设备名称：%q\n"),
                 inv.controlURL, server, inv.accountID, name);
  out << Pair("Type yes and press Enter to send the one-use token to this control address.",
              "要将一次性令牌发送到此控制地址，请输入 yes 并按回车。")
      << "\n";
  // The prompt must be out before the read blocks. If writing failed, the user may not have seen
  // the details, so no answer is read.
  out.flush();
  if (!out) return Error::New("cannot write to standard output");
  std::optional<std::string> answer = ReadAnswer(in);
  if (!answer || !EqualFold(TrimSpace(*answer), "yes")) {
    return Error::New(Pair("Registration cancelled.", "已取消注册。"));
  }
  // Output, CACert and RouteSync are not touched and keep what the user gave.
  options->ControlURL = inv.controlURL;
  options->Account = inv.accountID;
  options->Host = inv.server;
  options->Port = inv.port;
  options->Name = name;
  // "-" stands for standard input; the callback passes a string stream holding the returned token
  // in its place.
  options->TokenFile = "-";
  options->ClientOnly = true;
  return inv.token;
}

// `routeSync` is what the user asked for, while the role decides the wording. A gateway with route
// sync requested gives five lines, a client without it three.
std::string enrollmentResultText(const EnrollmentOutcome& outcome, bool routeSync) {
  std::string text = Sprintf(Pair("Device: %s\nVPN IP: %s\nConfiguration: %s\n", "设备：%s\n隧道 IP：%s\n配置：%s\n"),
                             outcome.deviceID, outcome.fixedIP, outcome.configPath);
  if (outcome.role == "gateway") {
    text += Pair("Gateway registration saved. Configure the gateway settings before connecting.",
                 "网关注册已保存，请先配置网关再连接。") +
            "\n";
    if (routeSync) {
      text += Pair("Route sync was not enabled: this token registered a gateway, not a remote client.",
                   "此令牌用于注册网关，未启用远程客户端路由同步。") +
              "\n";
    }
  } else if (routeSync) {
    text += Pair("Authorized route sync is enabled for this client. Routes are applied only after VPN authentication.",
                 "已启用授权路由同步，隧道认证后才会应用路由。") +
            "\n";
  }
  return text;
}

void addEnrollCommand(CLI::App& root) {
  Console& c = console();
  CLI::App* enroll = root.add_subcommand(
      "enroll", Pair("Register a device and save a private client configuration", "注册设备并保存私有客户端配置"));
  c.examples[enroll] = "  corvel enroll --invitation ./velorix-invitation.json --output ./device.json --route-sync";
  auto options = std::make_shared<enrollmentOptions>();
  // Set before the option is added, so that capture_default_str below picks up 11443 as the
  // default.
  options->Port = 11443;
  auto invitation = std::make_shared<std::string>();
  auto extra = std::make_shared<std::vector<std::string>>();
  enroll->add_option("--invitation", *invitation,
                     Pair("Review an administrator's device invitation file before registering",
                          "核对管理员提供的设备邀请文件，确认后注册"));
  enroll->add_option("--control-url", options->ControlURL,
                     Pair("Control API base URL (HTTPS; HTTP only for localhost or a literal loopback address)",
                          "控制 API 基础地址（HTTPS，HTTP 仅限 localhost 或回环地址）"));
  enroll->add_option("--account", options->Account, Pair("Account ID bound to the enrollment token", "注册令牌绑定的账号 ID"));
  enroll->add_option("--name", options->Name, Pair("Device name", "设备名称"));
  enroll->add_option("--token-file", options->TokenFile,
                     Pair("Read enrollment token from this file; use - for standard input",
                          "从此文件读取注册令牌，使用 - 从标准输入读取"));
  enroll->add_option("--output", options->Output,
                     Pair("New private client JSON file (must not already exist)", "新的私有客户端 JSON 文件（必须尚不存在）"));
  enroll->add_option("--host", options->Host, Pair("SSTP server host saved in the configuration", "保存到配置中的 SSTP 服务端地址"));
  enroll->add_option("-p,--port", options->Port, Pair("SSTP server port saved in the configuration", "保存到配置中的 SSTP 端口"))
      ->capture_default_str();
  enroll->add_option("--ca-cert", options->CACert,
                     Pair("Optional CA PEM for the control server and saved SSTP configuration",
                          "可选的控制服务端及 SSTP 配置 CA PEM 文件"));
  enroll->add_flag("--route-sync", options->RouteSync,
                   Pair("Enable authorized route sync for a registered remote client (requires HTTPS; ignored for "
                        "gateway tokens)",
                        "为已注册的远程客户端启用授权路由同步（需要 HTTPS，网关令牌忽略此项）"));
  // Collects stray words so that the callback can report the first one as an unknown command.
  enroll->add_option("args", *extra, "")->expected(0, -1);
  // The options are bound by reference to these shared objects; capturing the pointers keeps them
  // alive after this function returns.
  c.runs[enroll] = [enroll, options, invitation, extra]() -> Error {
    if (!extra->empty()) {
      return Error::New(Sprintf("unknown command %q for %q", extra->front(), CommandPathOf(*enroll)));
    }
    // The review rewrites this copy, leaving the parsed values alone.
    enrollmentOptions run = *options;
    std::istream* token = &std::cin;
    // Declared outside the branch because `token` may point to it until enrollDevice returns.
    std::istringstream invited;
    if (enroll->get_option("--invitation")->count() > 0) {
      // Counts occurrences instead of looking at values: a typed --port 11443 and the default
      // store the same number.
      auto given = [&](const char* name) { return enroll->get_option(name)->count() > 0; };
      // Filled by position, and all fields are bool, so a swapped order would still compile. Keep
      // it in step with EnrollFlagsGiven.
      EnrollFlagsGiven flags{given("--token-file"), given("--control-url"), given("--account"),
                             given("--host"),       given("--port"),        given("--name")};
      Result<std::string> text = reviewCLIInvitation(flags, std::cin, std::cout, *invitation, &run);
      if (!text.ok()) return text.error();
      invited.str(*text);
      token = &invited;
    }
    Result<EnrollmentOutcome> outcome = enrollDevice(console().ctx, token, run);
    if (!outcome.ok()) return outcome.error();
    std::cout << enrollmentResultText(*outcome, run.RouteSync) << std::flush;
    return Error();
  };
}

}  // namespace velora::cli
