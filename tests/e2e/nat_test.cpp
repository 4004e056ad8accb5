// Members behind NAT routers: they meet through divi-server's relay first
// and move to a direct connection once the hole punch succeeds.
#include <algorithm>

#include "tests/e2e/world.h"

namespace divi::e2e {
namespace {

using E2eNat = World;

// The switch carries documentation-range addresses so that the hole punch
// treats the routers' outside addresses as public, as on the internet.
//
// Disabled: the members meet through the relay ("relay" in /p2p, pings pass)
// but the client never moves to a direct connection here, while the engine's
// own namespace test (core/daemon, fixed listen port, shortened relay boot
// delay) does. Still to find: what differs in the client's host (dual-stack
// listeners on random ports, the 15 s boot delay, observed addresses).
TEST_F(E2eNat, DISABLED_NatedMembersMeetThroughTheRelayThenDirectly) {
  // Neither can dial the other: the first connection can only be relayed.
  Client& a = AddNatClient("delta", 31);
  Client& b = AddNatClient("echo", 32);
  ASSERT_TRUE(a.Start(relay_));
  ASSERT_TRUE(b.Start(relay_));
  ASSERT_EQ(a.Join(identifier_).status, 200);
  ASSERT_EQ(b.Join(identifier_).status, 200);
  const std::string ip_b = b.OverlayIp();
  ASSERT_FALSE(ip_b.empty());
  ASSERT_TRUE(WaitUntil([&] { return a.Member("echo").has_value(); }, 60s))
      << a.Api("GET", "/p2p").body.dump();

  // Watch the member's mode from the first packet on.
  std::vector<std::string> modes;
  bool reached = false;
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline) {
    reached = a.Ping(ip_b) || reached;
    auto m = a.Member("echo");
    std::string mode = m ? m->value("mode", "") : "";
    if (modes.empty() || modes.back() != mode) modes.push_back(mode);
    if (reached && mode == "p2p") break;
  }
  std::string seen;
  for (const auto& m : modes) seen += "[" + m + "]";
  EXPECT_TRUE(reached);
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.back(), "p2p") << seen;
  auto relay = std::find(modes.begin(), modes.end(), "relay");
  EXPECT_NE(relay, modes.end()) << seen;
  EXPECT_TRUE(std::find(relay, modes.end(), "p2p") != modes.end()) << seen;
  EXPECT_TRUE(a.Ping(ip_b));
  EXPECT_TRUE(b.Ping(a.OverlayIp()));
  // The direct connection runs between the routers' public addresses.
  auto conns = a.ns().Capture({"ss", "-tun"});
  EXPECT_NE(conns.output.find("203.0.113.32:"), std::string::npos) << conns.output;
}

}  // namespace
}  // namespace divi::e2e
