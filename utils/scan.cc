#include "utils/scan.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#define poll WSAPoll
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#endif

#include <ares.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "settings/settings.h"
#include "utils/scan_internal.h"

namespace divi::utils {

namespace {

constexpr char kOnline[] = "在线";
constexpr char kNotFound[] = "未找到";
constexpr char kUnknownHost[] = "未知主机";
constexpr size_t kMaxProbes = 300;

std::atomic<bool> g_running{false};
std::shared_mutex g_mu;  // guards g_results and the discovery counter
std::optional<std::vector<ScanResult>> g_results;

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string Dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::optional<uint32_t> ParseV4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

void InitAres() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

void to_json(nlohmann::json& j, const ScanResult& r) {
  j = nlohmann::json{{"Line", r.Line}, {"Status", r.Status}, {"HostName", r.HostName},
                     {"IP", r.IP},     {"MAC", r.MAC},       {"Manu", r.Manu}};
}

namespace scan_detail {

Result<std::vector<LocalIp>> getLocalIPs() {
  auto list = platform::LocalIPv4s();
  if (!list) return Errorf("获取网络接口失败: {}", list.error().message());
  std::vector<LocalIp> out;
  for (const auto& l : *list) out.push_back({l.iface, l.ip, l.mask});
  return out;
}

std::string IpRange::At(uint64_t i) const { return Dotted(static_cast<uint32_t>(first + i)); }

Result<IpRange> getIPRange(const std::string& ip, const std::string& mask) {
  auto a = ParseV4(ip);
  if (!a) return Errorf("无效的IP地址: {}", ip);
  auto m = ParseV4(mask);
  if (!m) return Errorf("无效的子网掩码: {}", mask);
  IpRange r;
  r.first = *a & *m;
  r.last = r.first | ~*m;
  return r;
}

std::vector<std::string> ListRange(const IpRange& range) {
  std::vector<std::string> out;
  out.reserve(range.size());
  for (uint64_t i = 0; i < range.size(); i++) out.push_back(range.At(i));
  return out;
}

std::string getIPStatus(const std::string& ip) {
  auto rtt = platform::IcmpEcho(ip, std::chrono::seconds(1));
  return rtt.ok() && rtt->has_value() ? kOnline : kNotFound;
}

std::string MacFromNeighbours(std::string_view listing, const std::string& ip) {
  for (auto line : Lines(listing)) {
    auto f = Fields(line);
    // The address's own line: a longer address that merely starts with the
    // same digits (10.0.0.1 in 10.0.0.10) is another device.
    if (f.empty() || f[0] != ip) continue;
    // ip neigh: "<ip> dev eth0 lladdr 02:..:.. REACHABLE"; arp -a:
    // "<ip>   02-..-..   dynamic".
    for (size_t i = 0; i + 1 < f.size(); i++)
      if (f[i] == "lladdr") return std::string(f[i + 1]);
    if (f.size() >= 2 && f[1].size() == 17 && (f[1][2] == '-' || f[1][2] == ':')) return std::string(f[1]);
    return kNotFound;
  }
  return kNotFound;
}

std::optional<std::string> NameFromNeighbours(std::string_view listing, const std::string& ip) {
  for (auto line : Lines(listing)) {
    auto f = Fields(line);
    if (!f.empty() && f[0] == ip) return std::string(f[0]);
  }
  return std::nullopt;
}

std::optional<std::string> NameFromNodeStatus(std::string_view listing) {
  for (auto line : Lines(listing)) {
    if (line.find("<00>") == std::string_view::npos) continue;
    // nbtstat marks the workstation name UNIQUE; nmblookup marks group names
    // <GROUP> and leaves unique ones unmarked.
    bool unique =
        line.find("UNIQUE") != std::string_view::npos ||
        (line.find("<ACTIVE>") != std::string_view::npos && line.find("<GROUP>") == std::string_view::npos);
    if (!unique) continue;
    auto f = Fields(line);
    if (!f.empty()) return std::string(f[0]);
  }
  return std::nullopt;
}

std::string getMACAddress(const std::string& ip) {
  auto out = platform::RunProgram(platform::NeighbourCommand(ip));
  if (!out || out->exit_status != 0) return kNotFound;
  return MacFromNeighbours(out->output, ip);
}

OuiMap ParseOui(std::string_view csv) {
  OuiMap map;
  size_t pos = 0, want_fields = 0;
  const size_t n = csv.size();
  while (pos < n) {
    // One record.
    std::vector<std::string> fields;
    std::string field;
    bool bad = false;
    for (;;) {
      field.clear();
      if (pos < n && csv[pos] == '"') {
        pos++;
        for (;;) {
          if (pos >= n) {
            bad = true;  // unterminated quote
            break;
          }
          if (csv[pos] == '"') {
            if (pos + 1 < n && csv[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            pos++;
            break;
          }
          field += csv[pos++];
        }
        if (bad) break;
        if (pos < n && csv[pos] != ',' && csv[pos] != '\n' && csv[pos] != '\r') {
          bad = true;  // text after the closing quote
          break;
        }
      } else {
        while (pos < n && csv[pos] != ',' && csv[pos] != '\n') {
          if (csv[pos] == '"') {
            bad = true;  // a quote inside an unquoted field
            break;
          }
          field += csv[pos++];
        }
        if (bad) break;
        if (!field.empty() && field.back() == '\r' && (pos >= n || csv[pos] == '\n')) field.pop_back();
      }
      fields.push_back(field);
      if (pos < n && csv[pos] == '\r') pos++;
      if (pos < n && csv[pos] == ',') {
        pos++;
        continue;
      }
      if (pos < n && csv[pos] == '\n') pos++;
      break;
    }
    if (bad) break;
    if (fields.size() == 1 && fields[0].empty()) continue;  // blank line
    if (want_fields == 0) want_fields = fields.size();
    if (fields.size() != want_fields) break;
    if (fields.size() < 3) continue;
    std::string key = fields[1];
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    map[key] = fields[2];
  }
  return map;
}

Result<OuiMap> loadOUIDatabase(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseOui(ss.str());
}

std::string getManufacturer(const std::string& mac, const OuiMap& oui) {
  if (mac.size() <= 7) return kNotFound;
  std::string key;
  for (char c : mac.substr(0, 8)) {
    if (c == ':' || c == '-') continue;
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto it = oui.find(key);
  return it == oui.end() ? kNotFound : it->second;
}

std::optional<std::string> ReverseLookup(const std::string& ip, const std::string& dns) {
  in_addr a4{};
  in6_addr a6{};
  int family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) {
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return std::nullopt;
    family = AF_INET6;
  }
  InitAres();
  ares_options opts{};
  opts.timeout = 1000;
  opts.tries = 1;
  char lookups[] = "b";  // DNS only, never the hosts file
  opts.lookups = lookups;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) !=
      ARES_SUCCESS)
    return std::nullopt;
  std::string server = dns.find(':') != std::string::npos ? "[" + dns + "]:53" : dns + ":53";
  std::optional<std::string> name;
  if (ares_set_servers_ports_csv(channel, server.c_str()) == ARES_SUCCESS) {
    bool done = false;
    struct Ctx {
      std::optional<std::string>* name;
      bool* done;
    } ctx{&name, &done};
    auto cb = [](void* arg, int status, int, hostent* host) {
      auto* c = static_cast<Ctx*>(arg);
      *c->done = true;
      if (status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr && host->h_name[0] != '\0') {
        std::string n = host->h_name;
        if (n.back() != '.') n += '.';
        *c->name = n;
      }
    };
    if (family == AF_INET) {
      ares_gethostbyaddr(channel, &a4, sizeof(a4), AF_INET, cb, &ctx);
    } else {
      ares_gethostbyaddr(channel, &a6, sizeof(a6), AF_INET6, cb, &ctx);
    }
    while (!done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev != 0) fds.push_back({socks[i], ev, 0});
      }
      if (fds.empty()) break;
      timeval tv{};
      timeval* t = ares_timeout(channel, nullptr, &tv);
      int ms = t == nullptr ? 1000 : static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) + 1;
      int n = poll(fds.data(), fds.size(), ms);
      if (n <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (const auto& p : fds) {
        ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                        (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
      }
    }
  }
  ares_destroy(channel);
  return name;
}

std::optional<std::string> getNetBIOSName(const std::string& ip) {
  auto out = platform::RunProgram(platform::NodeStatusCommand(ip), true);
  if (!out || out->exit_status != 0) return std::nullopt;
  return NameFromNodeStatus(out->output);
}

std::optional<std::string> lookupARP(const std::string& ip) {
  auto out = platform::RunProgram(platform::NeighbourTableCommand(), true);
  if (!out || out->exit_status != 0) return std::nullopt;
  return NameFromNeighbours(out->output, ip);
}

std::string resolveHostname(const std::string& ip, const std::string& dns) {
  if (auto n = ReverseLookup(ip, dns)) return *n;
  if (auto n = getNetBIOSName(ip)) return *n;
  if (auto n = lookupARP(ip)) return *n;
  return kUnknownHost;
}

}  // namespace scan_detail

using namespace scan_detail;

namespace {

// Probes every address of ranges (total in all), at most kMaxProbes at once,
// handed out in order; returns when every probe has ended. Rows are numbered
// from 1 in the order the probes finish.
void scanDevices(const std::vector<IpRange>& ranges, uint64_t total, const OuiMap& oui,
                 const std::string& dns) {
  int counter = 0;
  std::atomic<uint64_t> next{0};
  // The address at a position of the joined list, and whether an earlier
  // range holds it too (the same network from two interfaces): only its first
  // place in the list is probed. Nothing is kept per address, so that a wide
  // network costs no memory.
  auto address_at = [&](uint64_t index, bool* seen_before) {
    for (size_t k = 0; k < ranges.size(); k++) {
      if (index < ranges[k].size()) {
        uint32_t addr = static_cast<uint32_t>(ranges[k].first + index);
        *seen_before = false;
        for (size_t j = 0; j < k && !*seen_before; j++)
          *seen_before = addr >= ranges[j].first && addr <= ranges[j].last;
        return addr;
      }
      index -= ranges[k].size();
    }
    *seen_before = true;
    return uint32_t{0};
  };
  auto probe = [&] {
    for (;;) {
      uint64_t index = next.fetch_add(1);
      if (index >= total) return;
      bool seen_before = false;
      uint32_t addr = address_at(index, &seen_before);
      if (seen_before) continue;
      std::string ip = Dotted(addr);
      std::string status = getIPStatus(ip);
      if (status != kOnline) continue;
      std::string mac = getMACAddress(ip);
      std::string manu = getManufacturer(mac, oui);
      std::string host = resolveHostname(ip, dns);
      std::unique_lock lock(g_mu);
      g_results->push_back({++counter, status, host, ip, mac, manu});
    }
  };
  // At most kMaxProbes probes at once; addresses are handed out in order.
  std::vector<std::thread> workers;
  size_t n = static_cast<size_t>(std::min<uint64_t>(kMaxProbes, total));
  workers.reserve(n);
  for (size_t i = 0; i < n; i++) {
    try {
      workers.emplace_back(probe);
    } catch (const std::system_error&) {
      break;  // fewer threads than wanted: the ones running share the list
    }
  }
  if (workers.empty()) probe();
  for (auto& w : workers) w.join();
}

}  // namespace

void ScanNetwork() {
  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true)) return;
  struct Clear {
    ~Clear() { g_running.store(false); }
  } clear;
  try {
    {
      std::unique_lock lock(g_mu);
      g_results.emplace();
    }
    OuiMap oui = loadOUIDatabase("oui.csv").value_or(OuiMap{});
    const std::string dns = settings::ScanDns();
    auto locals = getLocalIPs();
    if (!locals) return;
    std::vector<IpRange> ranges;
    uint64_t total = 0;
    for (const auto& l : *locals) {
      auto r = getIPRange(l.ip, l.mask);
      if (!r) continue;
      ranges.push_back(*r);
      total += r->size();
    }
    if (total == 0) return;

    scanDevices(ranges, total, oui, dns);
  } catch (...) {
  }
}

bool ScanRunning() { return g_running.load(); }

std::optional<std::vector<ScanResult>> ScanResults() {
  std::shared_lock lock(g_mu);
  return g_results;
}

}  // namespace divi::utils
