// The host layer behind the host helpers, the firewall control and the LAN
// scan: one implementation per operating system (platform/linux/host,
// platform/windows/host).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace divi::platform {

// Whether the process holds the rights the VPN needs.
bool HasNetworkAdminRights();

// The executable names of every process whose name can be read; on Linux
// the base name of /proc/<pid>/exe.
std::vector<std::string> ProcessNames();

// The start-at-logon entry: the stored command, "" when there is none.
Result<std::string> ReadAutoStart();
Status WriteAutoStart(const std::string& command);
Status RemoveAutoStart();
// The command line stored for a working directory.
std::string AutoStartCommandFor(const std::string& working_dir);

// One ICMP echo request to ip (a numeric IPv4 or IPv6 address), waiting at
// most timeout for its reply: the round-trip time, nullopt when none came, an
// error when the echo could not be sent.
Result<std::optional<std::chrono::microseconds>> IcmpEcho(const std::string& ip,
                                                          std::chrono::milliseconds timeout);

struct ProgramOutput {
  int exit_status = -1;
  std::string output;  // standard output, with standard error when merged
};
// Runs a program found on the search path, arguments separate, no shell, and
// waits for it. An error when it cannot be started.
Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, bool merge_stderr = false);
// Starts a program without waiting for it.
Status StartProgram(const std::vector<std::string>& argv);

// The host name, or an error.
Result<std::string> HostName();

// The process's working directory.
Result<std::string> WorkingDir();

// Fills buf from the system's cryptographically secure random source.
Status SecureRandom(void* buf, size_t len);

// Whether a TCP listener can be opened on every local address at port; it
// is closed again at once.
bool CanListenTcp(int port);

// The numeric address of a host name or address text (IPv4 preferred).
Result<std::string> ResolveHost(const std::string& host);

// The IPv4 addresses of the interfaces that are up, loopback left out, in
// the system's order.
struct LocalAddress {
  std::string iface;
  std::string ip;    // dotted decimal
  std::string mask;  // dotted decimal
};
Result<std::vector<LocalAddress>> LocalIPv4s();

// The commands that list the neighbour (ARP) table, for one address or all
// (Linux: ip neigh; Windows: arp -a), and that ask an address for its
// NetBIOS names (Linux: nmblookup -A; Windows: nbtstat -A).
std::vector<std::string> NeighbourCommand(const std::string& ip);
std::vector<std::string> NeighbourTableCommand();
std::vector<std::string> NodeStatusCommand(const std::string& ip);

}  // namespace divi::platform
