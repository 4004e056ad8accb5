// The scan of the local IPv4 networks for devices: every address of every
// network the up interfaces are attached to gets one ICMP echo; each address
// that answers is listed with its hardware address (from the neighbour
// table), the adapter's maker (from "oui.csv" in the working directory) and a
// host name (reverse DNS against the resolver ScanDns, then NetBIOS, then the
// neighbour table). At most 300 probes run at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace divi::utils {

struct ScanResult {
  int Line = 0;          // 1-based, in order of discovery within the scan
  std::string Status;    // "在线"
  std::string HostName;  // or "未知主机"
  std::string IP;        // dotted decimal
  std::string MAC;       // as the neighbour table prints it, or "未找到"
  std::string Manu;      // organisation from the OUI registry, or "未找到"
};

// JSON keys are the field names: "Line", "Status", "HostName", "IP", "MAC", "Manu".
void to_json(nlohmann::json& j, const ScanResult& r);

// Runs one complete scan and returns when it ends. Returns at once, doing
// nothing, when a scan is already running.
void ScanNetwork();

// True from the start of a scan until its end.
bool ScanRunning();

// A copy of the current or last scan's rows: nullopt before the first scan,
// an empty list right after a scan starts.
std::optional<std::vector<ScanResult>> ScanResults();

}  // namespace divi::utils
