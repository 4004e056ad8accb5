// The host firewall's commands, one set per operating system.
#pragma once

#include <string>
#include <vector>

namespace divi::platform {

enum class FirewallOutput {
  kNetsh,  // GBK text of "netsh advfirewall show allprofiles state"
  kUfw,    // "Status: active" / "Status: inactive"
};

struct FirewallCommands {
  std::vector<std::string> open;
  std::vector<std::string> close;
  std::vector<std::string> status;
  FirewallOutput status_output;
};

const FirewallCommands& NativeFirewall();

}  // namespace divi::platform
