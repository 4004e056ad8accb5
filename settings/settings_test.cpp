/*
 * Checks comma-list splitting, that a set variable overrides its default and an empty one falls
 * back, and that the built-in defaults name only reserved hosts.
 */
#include "settings/settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace divi::settings {
namespace {

TEST(SettingsTest, SplitList) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {" a , b ,,c ", {"a", "b", "c"}},
      {",,", {}},
      {"/ip4/1.2.3.4/tcp/1,/dns4/x.example/tcp/2", {"/ip4/1.2.3.4/tcp/1", "/dns4/x.example/tcp/2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in), c.want) << "input: '" << c.in << "'";
}

TEST(SettingsTest, EnvironmentOverridesDefault) {
  // Unsetting first makes the value read here the compiled default; each variable is unset again
  // afterward so later tests see defaults.
  unsetenv("DIVI_STUN_SERVER");
  const std::string builtin = StunServer();
  EXPECT_FALSE(builtin.empty());
  setenv("DIVI_STUN_SERVER", "127.0.0.1:3478", 1);
  EXPECT_EQ(StunServer(), "127.0.0.1:3478");
  setenv("DIVI_STUN_SERVER", "", 1);  // empty means "not set"
  EXPECT_EQ(StunServer(), builtin);
  unsetenv("DIVI_STUN_SERVER");

  // The blank after the comma is trimmed away.
  setenv("DIVI_PROVIDER_SERVERS", "https://127.0.0.1:1, https://127.0.0.1:2", 1);
  EXPECT_EQ(ProviderServers(), (std::vector<std::string>{"https://127.0.0.1:1", "https://127.0.0.1:2"}));
  unsetenv("DIVI_PROVIDER_SERVERS");

  setenv("DIVI_OPEN_BROWSER", "0", 1);
  EXPECT_FALSE(OpenBrowser());
  unsetenv("DIVI_OPEN_BROWSER");
}

TEST(SettingsTest, BuiltInHostsStayOffTheInternet) {
  // Every built-in host is a reserved name or a documentation address, so
  // an unconfigured build can never reach a real third party by accident.
  for (const char* v : {"DIVI_PROVIDER_SERVERS", "DIVI_IP_ECHO_URLS", "DIVI_SAAS_URL"}) unsetenv(v);
  // Every built-in provider and echo URL must contain ".example", and the build version must be
  // twelve characters long, as yyyymmddhhmm needs.
  for (const auto& url : ProviderServers()) EXPECT_NE(url.find(".example"), std::string::npos) << url;
  for (const auto& url : IpEchoUrls()) EXPECT_NE(url.find(".example"), std::string::npos) << url;
  EXPECT_NE(SaasUrl().find(".example:9000"), std::string::npos);
  EXPECT_EQ(std::string(BuildVersion()).size(), 12u);
}

}  // namespace
}  // namespace divi::settings
