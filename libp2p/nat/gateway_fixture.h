// A home router made of network namespaces for the port-mapping tests: a
// public segment, the router with NAT and miniupnpd (NAT-PMP and UPnP IGD),
// and a LAN behind it.
//
//   pub (11.22.33.2) -- rt (wan 11.22.33.1, lan 10.0.0.1) -- lan (10.0.0.2)
//
//   libp2p::nat::testing::Router router;
//   ASSERT_TRUE(router.Build());
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace libp2p::nat::testing {

constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
// miniupnpd maps nothing while its WAN address lies in any reserved range
// (the documentation ranges included), so the public segment uses an
// ordinary address block. It exists only inside the test's namespaces,
// which have no route anywhere else.
constexpr const char* kWanIp = "11.22.33.1";

// The tables and chains miniupnpd fills (its nftables defaults), with the
// forward policy left open so that the router still routes.
constexpr const char* kNftTables = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/divi-nat-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A home router: wan on the public segment, lan towards the node, NAT and
// miniupnpd.
struct Router {
  Router() : pub("pub"), rt("rt"), lan("lan") {}

  static bool Available() { return access(kMiniupnpd, X_OK) == 0; }

  bool Build() {
    if (!pub.ok() || !rt.ok() || !lan.ok()) return false;
    if (!::divi::testing::Link(rt, "wan", std::string(kWanIp) + "/24", pub, "eth0", "11.22.33.2/24"))
      return false;
    if (!::divi::testing::Link(lan, "eth0", "10.0.0.2/24", rt, "lan", "10.0.0.1/24")) return false;
    if (!rt.EnableForwarding() || !rt.Masquerade("wan") || !lan.DefaultRoute("10.0.0.1")) return false;
    std::ofstream(dir.path + "/tables.nft") << kNftTables;
    if (rt.Run({"nft", "-f", dir.path + "/tables.nft"}) != 0) return false;
    std::ofstream(dir.path + "/miniupnpd.conf") << "ext_ifname=wan\n"
                                                   "listening_ip=lan\n"
                                                   "http_port=0\n"
                                                   "enable_natpmp=yes\n"
                                                   "enable_upnp=yes\n"
                                                   "secure_mode=yes\n"
                                                   "system_uptime=yes\n"
                                                   "uuid=3ad4f5c2-5a6b-4c1d-9e0f-1a2b3c4d5e6f\n"
                                                   "allow 1024-65535 10.0.0.0/24 1024-65535\n"
                                                   "deny 0-65535 0.0.0.0/0 0-65535\n";
    // -d keeps it in the foreground (so that we hold its pid); its debug
    // output goes to a file beside the configuration.
    daemon = std::make_unique<::divi::testing::Process>(
        rt.Exec({"sh", "-c",
                 std::string("exec ") + kMiniupnpd + " -d -f " + dir.path + "/miniupnpd.conf -P " + dir.path +
                     "/miniupnpd.pid 2>" + dir.path + "/miniupnpd.log"}));
    // Ready once it listens for NAT-PMP on the LAN side.
    for (int i = 0; i < 100; i++) {
      auto ss = rt.Capture({"ss", "-uln", "sport", "=", "5351"});
      if (ss.output.find("10.0.0.1:5351") != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  // The router's port-forwarding rules, as nft prints them.
  std::string Rules() {
    return rt.Capture({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}).output;
  }

  ~Router() {
    if (daemon) daemon->Stop();
  }

  ::divi::testing::NetNs pub, rt, lan;
  TempDir dir;
  std::unique_ptr<::divi::testing::Process> daemon;
};

}  // namespace libp2p::nat::testing
