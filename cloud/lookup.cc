/*
 * Finds the node's public address by asking echo URLs over libcurl, picks the next free TUN name
 * from the system's interface list, fills a fixed engine configuration, and turns gRPC statuses
 * and durations into log text. LookupPublicIp walks the URLs through EchoOnce, which makes one
 * easy handle per attempt; Collect caps the body and Trim cleans it. The no-argument NextTunName
 * lists the interfaces and hands their names to the list form. BuildEngineConfig uses that result
 * for TUNName.
 */
#include "cloud/lookup.h"

#include <curl/curl.h>
#include <net/if.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "applog/applog.h"
#include "settings/settings.h"

namespace divi::cloud {
namespace {

// A libcurl write callback. Returning 0 instead of the byte count makes curl_easy_perform fail, so
// EchoOnce treats an oversized body as an attempt that did not complete and retries it.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // An echo answer is one address; a long body is not one.
  if (body->size() + size * n > 4096) return 0;
  body->append(data, size * n);
  return size * n;
}

// Strips ASCII whitespace at both ends. An empty or all-space view gives an empty view, so a blank
// echo body becomes "" and LookupPublicIp moves on to the next URL.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// One GET with up to two retries when it does not complete. The body of a
// completed request with status 200, or nothing.
std::optional<std::string> EchoOnce(const std::string& url) {
  static std::once_flag init;
  // curl_global_init must run once before any easy handle is made; call_once stops concurrent
  // first lookups from racing on it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string ca = settings::CaFile();
  for (int attempt = 0; attempt < 3; ++attempt) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::nullopt;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // The limit covers the whole transfer, so one URL costs at most three such limits.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    // NOSIGNAL stops libcurl from using signals for its time-outs, which matters when lookups run
    // off the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty CaFile setting leaves libcurl's default CA bundle in use.
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The code is read before cleanup because the handle is gone afterwards. It stays 0 when no
    // response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      applog::Saas().Debug("public address from {}: {}", url, curl_easy_strerror(rc));
      continue;  // did not complete: retried
    }
    // A completed request with any other status ends this URL at once; only transport failures are
    // retried.
    if (status != 200) return std::nullopt;
    return std::string(Trim(body));
  }
  return std::nullopt;
}

}  // namespace

std::string LookupPublicIp(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    std::optional<std::string> ip = EchoOnce(url);
    // A body that is empty after trimming counts as no answer, so the next URL is tried.
    if (ip && !ip->empty()) return *ip;
  }
  return "";
}

std::string NextTunName(const std::vector<std::string>& interface_names) {
  int max = -1;
  for (const auto& name : interface_names) {
    std::string_view s(name);
    // A name needs "tun" plus at least one more character; "tun" alone and other prefixes are
    // skipped.
    if (s.size() <= 3 || s.substr(0, 3) != "tun") continue;
    s.remove_prefix(3);
    uint16_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Rejects numbers that overflow 16 bits, trailing text such as "tun1a", and a leading sign
    // such as "tun-1".
    if (ec != std::errc() || end != s.data() + s.size()) continue;
    if (static_cast<int>(n) > max) max = n;
  }
  // Example: tun0 and tun7 leave max at 7 and give "tun8"; with no match max stays -1 and the
  // result is "tun0".
  return fmt::format("tun{}", max + 1);
}

std::string NextTunName() {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return "tun";
  std::vector<std::string> names;
  // The list ends at the entry with index 0 or a null name. The names are copied before the list
  // is freed.
  for (auto* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) names.emplace_back(i->if_name);
  if_freenameindex(list);
  return NextTunName(names);
}

// Fixed values: MTU 1420, route metric 500, five streams, mDNS and NAT mapping on. Listeners cover
// every IPv4 and IPv6 address over TCP and QUIC, with port 0 so the system picks the ports. The
// TUN name is chosen anew on each call.
std::unique_ptr<core::config::Config> BuildEngineConfig(const core::util::Prefix& local,
                                                        std::shared_ptr<core::config::PrivateKey> key) {
  auto cfg = std::make_unique<core::config::Config>();
  cfg->ProviderServers = settings::ProviderServers();
  cfg->TUNName = NextTunName();
  cfg->MTU = 1420;
  cfg->LocalAddr = local;
  cfg->Metric = 500;
  cfg->PrivateKey = std::move(key);
  cfg->ListenAddrs = {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1", "/ip6/::/tcp/0",
                      "/ip6/::/udp/0/quic-v1"};
  cfg->Bootstraps = settings::Bootstraps();
  cfg->Relays = settings::Relays();
  cfg->StreamNum = 5;
  cfg->EnableMdns = true;
  cfg->EnableNATMap = true;
  return cfg;
}

Error GrpcError(const grpc::Status& status) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int code = static_cast<int>(status.error_code());
  // Codes 0 to 16 take their names from kNames in order; any other code reads as, e.g.,
  // "Code(42)". The numeric code also goes into the Error.
  std::string name = code >= 0 && code < 17 ? kNames[code] : fmt::format("Code({})", code);
  return Error(fmt::format("rpc error: code = {} desc = {}", name, status.error_message()), code);
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  // frac writes v/unit, then the remainder as a decimal fraction. Adding unit before to_string and
  // dropping the leading 1 zero-pads the remainder to the unit's width, and trailing zeros are
  // then removed. Example: v=1500000, unit=1000000 gives rest 500000, "1500000" → "500000" → "5",
  // so the result is "1.5".
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    std::string digits = std::to_string(unit + rest).substr(1);  // zero-padded
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  // Below a microsecond the value is whole nanoseconds, e.g. "999ns"; the next two lines use µs
  // and ms with fractions.
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000, rest = u % 1000000000;
  // From one second up, hours and minutes are split off, and minutes appear whenever hours do.
  // Example: 3600.5 s gives h=1, m=0, s=0, rest 500000000, which reads "1h0m0.5s".
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + frac(s * 1000000000 + rest, 1000000000) + "s";
}

}  // namespace divi::cloud
