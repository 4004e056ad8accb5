// Build settings with their run-time overrides.
//
// Each setting has a compile-time default (a CMake cache variable of the same
// name) and is overridden by the environment variable DIVI_<NAME> when that is
// set and not empty. Values are read at each call, so a test can set the
// environment before it starts a component.
#pragma once

#include <string>
#include <vector>

namespace divi::settings {

std::string SaasUrl();                        // DIVI_SAAS_URL, host:port
std::vector<std::string> ProviderServers();   // DIVI_PROVIDER_SERVERS
std::vector<std::string> Bootstraps();        // DIVI_BOOTSTRAPS
std::vector<std::string> Relays();            // DIVI_RELAYS
std::vector<std::string> IpEchoUrls();        // DIVI_IP_ECHO_URLS
std::string StunServer();                     // DIVI_STUN_SERVER, host:port
std::string ScanDns();                        // DIVI_SCAN_DNS
std::string AesKey();                         // DIVI_AES_KEY (never log it)
std::string JwtKey();                         // DIVI_JWT_KEY (never log it)
std::string CaFile();                         // DIVI_CA_FILE, empty for none
std::vector<std::string> ApiListen();         // DIVI_API_LISTEN
bool OpenBrowser();                           // DIVI_OPEN_BROWSER
std::string AboutUrl();                       // DIVI_ABOUT_URL
std::string BuiltinStartupToken();            // built in only, no override

// The build version, yyyymmddhhmm (fixed at build time).
const char* BuildVersion();

// Splits a comma-separated list, trimming blanks and dropping empty items.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace divi::settings
