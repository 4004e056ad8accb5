// Connects the start-up sequence and the management API to the facade, the
// host helpers, the firewall, the tray, the STUN client and the LAN scan.
#pragma once

#include "api/api.h"
#include "main/startup.h"

namespace divi::app {

api::Backend ApiBackend();
Services ProgramServices();

}  // namespace divi::app
