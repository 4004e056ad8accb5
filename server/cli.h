// The divi-server command line: `serve` runs the servers; the other commands
// administer the state file, also while a server runs on it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace divi::server {

// Runs one command (arguments without the program name); returns the exit
// status. `serve` returns only when the process is told to stop.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace divi::server
