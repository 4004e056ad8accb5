// The command line that runs the client executable isolated for a test: in
// its own working directory and home, without the caller's service, token,
// port or display variables, and with every address the client would reach
// outside pointed at a closed port (9) on `host`. Settings in `env` come
// after these and so override them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace divi::testing {

inline std::vector<std::string> ClientCommand(const std::filesystem::path& dir, const std::string& host,
                                              const std::vector<std::string>& env, const std::string& exe,
                                              const std::vector<std::string>& args = {}) {
  const std::string closed = "http://" + host + ":9";
  std::vector<std::string> argv = {
      "env",
      "-C",
      dir.string(),
      "-u",
      "INVOCATION_ID",
      "-u",
      "token",
      "-u",
      "port",
      "-u",
      "DISPLAY",
      "-u",
      "WAYLAND_DISPLAY",
      "HOME=" + (dir / "home").string(),
      "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
      "DIVI_SAAS_URL=" + host + ":9",
      "DIVI_PROVIDER_SERVERS=" + closed,
      "DIVI_BOOTSTRAPS=/ip4/" + host + "/tcp/9/p2p/12D3KooWMUn7tFbwtwRtwPLx74Kt3jabVsVXM3PTALHh9RM9uj82",
      "DIVI_RELAYS=/ip4/" + host + "/tcp/9/p2p/12D3KooWCiohneT49QSX95ceHxBrBq2aYQp3Q1iwjhQqDkt79gfW",
      "DIVI_IP_ECHO_URLS=" + closed,
      "DIVI_STUN_SERVER=" + host + ":9",
      "DIVI_SCAN_DNS=" + host,
      "DIVI_ABOUT_URL=" + closed,
      "DIVI_OPEN_BROWSER=0"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace divi::testing
