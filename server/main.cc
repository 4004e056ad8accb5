/*
 * Passes the command-line arguments, without the program name, to RunCommand with standard output
 * and error, and returns its result as the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "server/cli.h"

int main(int argc, char** argv) {
  return divi::server::RunCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
