// ufw drives netfilter here; "--force" because the page switches without a
// terminal to confirm on.
#include "platform/firewall.h"

namespace divi::platform {

const FirewallCommands& NativeFirewall() {
  static const FirewallCommands commands{
      {"ufw", "--force", "enable"},
      {"ufw", "disable"},
      {"ufw", "status"},
      FirewallOutput::kUfw,
  };
  return commands;
}

}  // namespace divi::platform
