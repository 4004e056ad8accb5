// The Windows firewall through "netsh advfirewall", all profiles at once.
#include "platform/firewall.h"

namespace divi::platform {

const FirewallCommands& NativeFirewall() {
  static const FirewallCommands commands{
      {"netsh", "advfirewall", "set", "allprofiles", "state", "on"},
      {"netsh", "advfirewall", "set", "allprofiles", "state", "off"},
      {"netsh", "advfirewall", "show", "allprofiles", "state"},
      FirewallOutput::kNetsh,
  };
  return commands;
}

}  // namespace divi::platform
