// The quick start: what the console program does when started without arguments. It
// offers config.yaml of the working folder or asks for server, port, user name and
// password (optionally saving them without the password), connects under the console's
// token, confirms in a message box, shows the tray and runs the connection until the
// first interrupt or the client's end.
#pragma once

#include <string>
#include <vector>

#include "desktop/foundation/config.h"

namespace velora::cli {

class Launcher {
 public:
  // RunQuickStart when there are no arguments, else false.
  bool CheckAndRunQuickStart(const std::vector<std::string>& args);
  // Each: true when a connection was established and its run has ended. An interrupt
  // ends the questions at the answer it came during.
  bool RunQuickStart();
  bool RunWithConfigFile();
  bool CreateAndRunConfig();
  bool StartVPN(Config config);

  // The configuration the interactive questions start from.
  static Config InteractiveConfig(std::string host, int64_t port, std::string user, std::string password);
  // "y", "yes" and the empty answer (any letter case, surrounding blanks dropped).
  static bool IsYes(const std::string& answer);
  // The port answer: an integer taken as typed, else 11443.
  static int64_t PortAnswer(const std::string& answer);

 private:
  std::string Prompt(const std::string& text);
  bool YesNo(const std::string& text);
  std::string PasswordPrompt(const std::string& text);
  void ErrorBox(const std::string& text);
  // Whether the console's token has ended (an interrupt during a question); says that the
  // connect was cancelled the first time.
  bool Cancelled();

  bool consoleAllocated = false;
  bool cancelReported = false;
};

}  // namespace velora::cli
