/*
 * Reads each setting from its DIVI_ environment variable on every call, falling back to the build
 * default when the variable is unset or empty, and splits list settings on commas. The startup
 * token and build version take no override.
 */
#include "settings/settings.h"

#include <cstdlib>

#include "settings/defaults.h"

namespace divi::settings {
namespace {

std::string Get(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  // An empty value counts as unset, so setting a variable to "" restores the default.
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

}  // namespace

// Trace: " a , b ,,c " yields the items " a ", " b ", "" and "c ", which trim to "a", "b" and "c";
// the empty item is skipped because its first non-blank lies past its comma.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets the item after the last comma be read; start then moves past the end and the loop
  // stops.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    size_t b = text.find_first_not_of(" \t\r\n", start);
    // When end is 0 the backward search starts at 0, and the b < end check then drops the empty
    // first item.
    size_t e = text.find_last_not_of(" \t\r\n", end == 0 ? 0 : end - 1);
    if (b != std::string::npos && b < end && e != std::string::npos && e >= b) {
      out.push_back(text.substr(b, e - b + 1));
    }
    start = end + 1;
  }
  return out;
}

std::string SaasUrl() { return Get("DIVI_SAAS_URL", defaults::kSaasUrl); }
std::vector<std::string> ProviderServers() {
  return SplitList(Get("DIVI_PROVIDER_SERVERS", defaults::kProviderServers));
}
std::vector<std::string> Bootstraps() { return SplitList(Get("DIVI_BOOTSTRAPS", defaults::kBootstraps)); }
std::vector<std::string> Relays() { return SplitList(Get("DIVI_RELAYS", defaults::kRelays)); }
std::vector<std::string> IpEchoUrls() { return SplitList(Get("DIVI_IP_ECHO_URLS", defaults::kIpEchoUrls)); }
std::string StunServer() { return Get("DIVI_STUN_SERVER", defaults::kStunServer); }
std::string ScanDns() { return Get("DIVI_SCAN_DNS", defaults::kScanDns); }
std::string AesKey() { return Get("DIVI_AES_KEY", defaults::kAesKey); }
std::string JwtKey() { return Get("DIVI_JWT_KEY", defaults::kJwtKey); }
std::string CaFile() { return Get("DIVI_CA_FILE", defaults::kCaFile); }
std::vector<std::string> ApiListen() { return SplitList(Get("DIVI_API_LISTEN", defaults::kApiListen)); }
bool OpenBrowser() {
  std::string v = Get("DIVI_OPEN_BROWSER", defaults::kOpenBrowser);
  // Only these four exact spellings turn it off; any other non-empty value, such as "False" or
  // "yes", keeps it on.
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}
std::string AboutUrl() { return Get("DIVI_ABOUT_URL", defaults::kAboutUrl); }
std::string BuiltinStartupToken() { return defaults::kStartupToken; }
const char* BuildVersion() { return defaults::kBuildVersion; }

}  // namespace divi::settings
