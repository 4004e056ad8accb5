// The steps of the LAN scan, visible to its tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace divi::utils::scan_detail {

struct LocalIp {
  std::string iface;
  std::string ip;    // dotted decimal
  std::string mask;  // dotted decimal
};
// IPv4 addresses of the up, non-loopback interfaces, in the system's order.
Result<std::vector<LocalIp>> getLocalIPs();

// Every address from the network address to the broadcast address, both
// included, kept as bounds so that a large network costs no memory.
struct IpRange {
  uint32_t first = 0;  // host order
  uint32_t last = 0;
  uint64_t size() const { return uint64_t{last} - first + 1; }
  std::string At(uint64_t i) const;
};
Result<IpRange> getIPRange(const std::string& ip, const std::string& mask);
std::vector<std::string> ListRange(const IpRange& range);

// "在线" when one ICMP echo got its reply within a second, else "未找到".
std::string getIPStatus(const std::string& ip);

// The hardware address of ip in a neighbour-table listing (`ip neigh`: the
// field after "lladdr" on ip's own line), or "未找到".
std::string MacFromNeighbours(std::string_view listing, const std::string& ip);
// The first field of ip's own line in a neighbour-table listing.
std::optional<std::string> NameFromNeighbours(std::string_view listing, const std::string& ip);
// The unique workstation name (<00>) of a node status listing (`nmblookup -A`
// or `nbtstat -A`), if any.
std::optional<std::string> NameFromNodeStatus(std::string_view listing);

std::string getMACAddress(const std::string& ip);

using OuiMap = std::map<std::string, std::string>;
// Assignment (upper case) to organisation, from CSV text in the IEEE MA-L
// layout. Reading stops at the first malformed record; what was read stays.
OuiMap ParseOui(std::string_view csv);
// ParseOui of a file; an error when it cannot be opened.
Result<OuiMap> loadOUIDatabase(const std::string& path);
std::string getManufacturer(const std::string& mac, const OuiMap& oui);

// The PTR name of ip through the DNS server at dns (port 53), with its
// trailing dot; nullopt when there is none within a second.
std::optional<std::string> ReverseLookup(const std::string& ip, const std::string& dns);

// The workstation name NetBIOS reports for ip, if any.
std::optional<std::string> getNetBIOSName(const std::string& ip);
// ip's own entry in the whole neighbour table (its first field), if any.
std::optional<std::string> lookupARP(const std::string& ip);

// Reverse DNS, then NetBIOS, then the neighbour table; "未知主机" otherwise.
std::string resolveHostname(const std::string& ip, const std::string& dns);

}  // namespace divi::utils::scan_detail
