// The service wrapper: runs the program as a system service (Linux: a
// systemd unit; Windows: the service control manager) or in the foreground,
// calling Start when it starts and Stop when it is asked to stop.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace divi::platform {

struct ServiceConfig {
  std::string name;          // "divi"
  std::string display_name;  // "divi"
  std::string description;   // "durerev"
  std::string executable;    // absolute path; the running executable when empty
  std::string working_dir;   // the service's working directory; the current one when empty
};

struct ServiceProgram {
  std::function<Status()> Start;  // returns at once; the work runs on a task of its own
  std::function<Status()> Stop;
};

// True when the process was not started by the service manager.
bool ServiceInteractive();

// Linux: writes <root>/etc/systemd/system/<name>.service and enables it
// (multi-user.target); with root "/" systemd is also told to reload.
// Windows: creates the service (root unused).
Status InstallService(const ServiceConfig& config, const std::string& root = "/");
// Disables and removes what InstallService made.
Status UninstallService(const ServiceConfig& config, const std::string& root = "/");
// The unit text InstallService writes.
std::string ServiceUnitText(const ServiceConfig& config);

// Calls Start, waits until the service is told to stop (in the foreground:
// SIGINT or SIGTERM; under the service manager: its stop or shutdown
// request), calls Stop and returns. The stop signals must be blocked in every
// thread, which BlockStopSignals does when called first thing in main.
Status RunService(const ServiceConfig& config, const ServiceProgram& program);
void BlockStopSignals();

// Asks the service manager to stop the installed service.
Status StopInstalledService(const ServiceConfig& config);

}  // namespace divi::platform
