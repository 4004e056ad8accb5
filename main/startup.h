// The program entry's pieces: the start-up sequence (run), the service's
// stop (Stop) and the service wrapper around them (autoStart).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/service.h"

namespace divi::app {

// The executable names whose running processes count as another instance.
inline const std::vector<std::string> kInstanceNames = {"zorazu-d2i-32vir.exe", "rizavo-v2o-64zuz.exe"};

// What the start-up sequence drives. The program fills it from the facade,
// the host helpers, the tray and the API; an unset member is skipped (a
// failing one where a result is needed).
struct Services {
  std::function<bool()> GetPrivileges;
  std::function<bool(const std::vector<std::string>&)> HasRun;
  std::function<void()> TrayMain;  // the tray task
  std::function<void()> TrayExit;  // the exit routine; ends the process
  std::function<void()> InitSaas;
  std::function<Status()> OpenAutoStart;
  std::function<Status(const std::string& uuid)> Join;
  std::function<Result<std::string>(const std::string& uuid)> GetNetworkNameByUUID;
  std::function<Status()> Close;
  std::function<void()> InitApi;  // serves until the listener closes
  // The pause between two checks of the control-plane connection.
  std::chrono::milliseconds saas_wait{1000};
};

// The start-up sequence. Returns when the management API stops or start-up
// ends early; the caller then runs the exit routine, except after the
// single-instance refusal (returns false then).
bool run(const Services& s);

// The service's stop: leaves the network (or asks the session to close).
Status Stop(const Services& s);

// Handles "install"/"uninstall" (a second argument "--root=<dir>" puts the
// unit below dir instead of /), then runs the service until it stops.
int autoStart(const Services& s, const std::vector<std::string>& args);

}  // namespace divi::app
