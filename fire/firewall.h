// Switches the host firewall on or off for all profiles and reads whether it
// is on. Windows: "netsh advfirewall ..."; Linux: ufw. The commands run
// without a shell, arguments separate.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.h"

namespace divi::fire {

// An error names the exit status when the command ran and failed.
Status OpenFirewall_a();
Status CloseFirewall_a();
// True when the firewall is on; every failure reads as off.
bool Firewall_status_a();

// The reading of netsh's status output (GBK bytes, stdout and stderr
// together): decodes it to UTF-8, prints it and the verdict on out, and
// returns true when any profile says "启用".
bool NetshStatusFromOutput(std::string_view gbk, std::ostream& out);

// The reading of `ufw status`: true for "Status: active".
bool UfwStatusFromOutput(std::string_view text, std::ostream& out);

// GBK (code page 936) to UTF-8.
Result<std::string> GbkToUtf8(std::string_view gbk);

}  // namespace divi::fire
