// Members behind NAT routers: they meet through divi-server's relay first
// and move to a direct connection once the hole punch succeeds.
#include "tests/e2e/world.h"

namespace divi::e2e {
namespace {

using E2eNat = World;

// The switch carries documentation-range addresses so that the hole punch
// treats the routers' outside addresses as public, as on the internet. The
// routers drop unsolicited connections as home routers do. (One that
// answers them with a reset, from its own stack or a reject rule, keeps the
// refused connection in its tables for seconds; its client's SYN towards the
// same address then leaves from another port, and the punch fails: there
// the relay carries the traffic.)
TEST_F(E2eNat, NatedMembersMeetThroughTheRelayThenDirectly) {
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

  // Both members end up on a direct connection and reach each other.
  EXPECT_TRUE(a.PingWithin(ip_b, 90s));
  auto mode = [](const Client& c, const std::string& member) {
    auto m = c.Member(member);
    return m ? m->value("mode", "") : "";
  };
  EXPECT_TRUE(WaitUntil([&] { return mode(a, "echo") == "p2p" && mode(b, "delta") == "p2p"; }, 90s))
      << mode(a, "echo") << " " << mode(b, "delta");
  EXPECT_TRUE(a.Ping(ip_b));
  EXPECT_TRUE(b.Ping(a.OverlayIp()));

  // They met through divi-server's relay first (the hole punch runs over
  // that connection, too quickly for /p2p to show it), then punched through.
  const std::string logs = a.EngineLog() + b.EngineLog();
  const std::string circuit = relay_ + "/p2p-circuit";
  EXPECT_NE(logs.find("relayed connection to "), std::string::npos);
  EXPECT_NE(logs.find(circuit + " (outbound)"), std::string::npos) << logs;
  EXPECT_NE(logs.find("direct connection to "), std::string::npos) << logs;
  // The direct connection runs between the routers' public addresses.
  auto conns = a.ns().Capture({"ss", "-tn"});
  EXPECT_NE(conns.output.find("203.0.113.32:"), std::string::npos) << conns.output;
}

}  // namespace
}  // namespace divi::e2e
