// Two divi-p2p nodes in two network namespaces joined by a veth pair find
// each other over mDNS and then ping each other. Multicast never leaves the
// namespaces the test creates.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace {

using divi::testing::Process;
using namespace std::chrono_literals;

std::string PeerIdFrom(Process& p) {
  auto line = p.WaitFor("peer id: ", 20s);
  return line ? line->substr(9) : "";
}

// With the interface named, and without: then every local link is joined
// by itself, which must work although the namespaces have no route for
// multicast (no default route), as on a LAN without a gateway.
class DiviP2pE2e : public ::testing::TestWithParam<bool> {};

TEST_P(DiviP2pE2e, NodesInTwoNamespacesDiscoverEachOtherOverMdnsAndPing) {
  DIVI_REQUIRE_NETNS();
  divi::testing::NetNs na("a"), nb("b");
  ASSERT_TRUE(na.ok() && nb.ok());
  ASSERT_TRUE(divi::testing::Link(na, "eth0", "10.231.7.1/24", nb, "eth0", "10.231.7.2/24"));
  {
    const bool named = GetParam();
    auto node = [named](const divi::testing::NetNs& ns, const std::string& ip) {
      std::vector<std::string> argv = {
          DIVI_P2P_BIN, "listen",         "--listen",      "/ip4/" + ip + "/tcp/4001",
          "--mdns",     "--mdns-service", "_r2idezu._udp", "--mdns-interval",
          "1"};
      if (named) argv.insert(argv.end(), {"--mdns-interface", ip});
      return ns.Exec(argv);
    };
    Process a(node(na, "10.231.7.1"));
    Process b(node(nb, "10.231.7.2"));
    std::string id_a = PeerIdFrom(a);
    std::string id_b = PeerIdFrom(b);
    ASSERT_FALSE(id_a.empty());
    ASSERT_FALSE(id_b.empty());

    auto found_by_a = a.WaitFor("mdns found " + id_b, 30s);
    auto found_by_b = b.WaitFor("mdns found " + id_a, 30s);
    ASSERT_TRUE(found_by_a.has_value());
    ASSERT_TRUE(found_by_b.has_value());
    EXPECT_NE(found_by_a->find("/ip4/10.231.7.2/tcp/4001"), std::string::npos) << *found_by_a;
    EXPECT_NE(found_by_b->find("/ip4/10.231.7.1/tcp/4001"), std::string::npos) << *found_by_b;

    // The announced address works.
    Process ping(na.Exec({DIVI_P2P_BIN, "ping", "/ip4/10.231.7.2/tcp/4001/p2p/" + id_b, "--count", "3"}));
    EXPECT_TRUE(ping.WaitFor("pong from " + id_b, 20s).has_value());
    EXPECT_EQ(ping.Wait(20s), 0);
    // Both processes end, by pid, before the namespaces go.
  }
}

INSTANTIATE_TEST_SUITE_P(Interface, DiviP2pE2e, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Named" : "EveryLink"; });

}  // namespace
