// The console program's entry.
#pragma once

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace velora::cli {

// Runs the console program over the process arguments; returns its exit status (other
// statuses end the process on their own paths).
int runCLI(int argc, char** argv);

// "corvel config sample".
std::string CommandPathOf(const CLI::App& command);

// Installs the process-wide services the commands rely on (before any configuration is
// loaded).
void installProcessServices();

}  // namespace velora::cli
