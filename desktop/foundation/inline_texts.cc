// The English halves of the inline text pairs of the console, the tray, the menu bar and
// the configuration checks. The embedded tables hold a translation of each, beside the
// catalogue's English texts; the catalogue check compares the tables with both lists.
#include "desktop/foundation/inline_texts.h"

namespace velora {
namespace {

// The entries stand in ascending byte order, which puts capitals before lower case and "Connect…"
// after "Connection status", because the ellipsis starts with a byte above the ASCII letters. A
// new text belongs at its place in that order. Each string doubles as the lookup key for its
// translation, so spelling, punctuation, spaces and placeholders such as %v or {{.CommandPath}}
// must match the text at the place of use byte for byte. "Quit" and "Quit " are therefore two
// separate entries.
const char* const kInlineTexts[] = {
    "Activity & Diagnostics…",
    "Additional Commands:",
    "Additional help topics:",
    "Aliases:",
    "Also remove routes left pending by a crash whose ownership cannot be proven (each is shown first)",
    "An SSTP client for Windows, macOS and Linux. Connect to an SSTP server and establish a secure tunnel.",
    "Available Commands:",
    "Cancel Connection",
    "Cleaning Up Connection…",
    "Client stopped with an error: %v",
    "Configuration management",
    "Connect using the selected configuration",
    "Connected",
    "Connecting…",
    "Connection Error",
    "Connection settings unavailable. Recovering saved network state independently: %v",
    "Connection status",
    "Connect…",
    "Could not create sample configuration: %v",
    "Disconnect",
    "Disconnected · Recovery Pending",
    "Disconnecting…",
    "Display version, build time and git commit information",
    "Enable IPv6 in the tunnel",
    "Examples:",
    "Exit",
    "Export configuration without passwords",
    "Export logs",
    "Flags:",
    "Generate a sample configuration file with default values",
    "Generate sample configuration file",
    "Git commit: %s",
    "Global Flags:",
    "Help about any command",
    "IPv6 requires a tunnel MTU of at least 1280 bytes",
    "Import invitation or profile",
    "Log files",
    "MTU must be between 576 and 65535",
    "Manage SSTP client configuration files",
    "Network exit",
    "Not Connected",
    "OK",
    "Open Main Window",
    "Preview DNS and route repairs without applying them",
    "Quit",
    "Quit ",
    "Quitting…",
    "Repair residual routes and DNS settings left by an abnormal exit",
    "Retry Disconnect",
    "SSTP VPN Client with device enrollment and managed routes",
    "Sample configuration created: %s",
    "Show help for %s",
    "Show version information",
    "Show window",
    "Tunnel MTU in bytes (0 for automatic)",
    "Unable to read password: %v",
    "Usage:",
    "Use \"{{.CommandPath}} [command] --help\" for more information about a command.",
    "Validate configuration without changing the network",
    "auth_required",
    "authorizing",
    "connecting",
    "in_use",
    "off",
    "ready",
    "reconnecting",
    "stopping",
    "unavailable",
};

}  // namespace

// The span takes its length from the array, so a new entry is included without a count to update.
// It refers to static storage and stays valid for the whole run. The elements are C string
// pointers, so compare them by content, for example through std::string_view, because == on two
// elements compares addresses.
std::span<const char* const> InlineTextEnglish() { return kInlineTexts; }

}  // namespace velora
