// NAT-type discovery against a real RFC 3489 server (stund) with two
// addresses, reached directly and from behind namespace routers.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/netns.h"
#include "utils/stun.h"

namespace divi::utils {
namespace {

using divi::testing::Link;
using divi::testing::NetNs;
using divi::testing::Process;

bool HaveStund() { return access("/usr/sbin/stund", X_OK) == 0 || access("/usr/bin/stund", X_OK) == 0; }

// Short waits: every answer here comes at once, and a missing one should not
// hold the test for the RFC's ten seconds.
constexpr StunTiming kQuick{std::chrono::milliseconds(100), std::chrono::milliseconds(200), 5};

// The server's network 198.51.100.0/24: stund on .1 and .2; a router at .20
// whose LAN 192.168.7.0/24 holds a client at .2.
class StunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    if (!HaveStund()) GTEST_SKIP() << "stund (Debian package stun-server) is not installed";
    ASSERT_TRUE(Link(server_, "eth0", "198.51.100.1/24", router_, "wan", "198.51.100.20/24"));
    ASSERT_EQ(server_.Ip({"addr", "add", "198.51.100.2/24", "dev", "eth0"}), 0);
    ASSERT_TRUE(Link(client_, "eth0", "192.168.7.2/24", router_, "lan", "192.168.7.1/24"));
    ASSERT_TRUE(router_.EnableForwarding());
    ASSERT_TRUE(client_.DefaultRoute("192.168.7.1"));
  }
  void StartServer() {
    stund_ = std::make_unique<Process>(server_.Exec({"stund", "-h", "198.51.100.1", "-a", "198.51.100.2"}));
    ASSERT_TRUE(stund_->running());
  }
  void TearDown() override { stund_.reset(); }

  Result<StunDiscovery> Discover(const NetNs& ns, const std::string& server = "198.51.100.1:3478") {
    auto r = ns.Within([&] { return std::optional(DiscoverNat(server, kQuick)); });
    if (!r) return Error("no run");
    return *r;
  }

  NetNs server_{"stuns"}, router_{"stunr"}, client_{"stunc"};
  std::unique_ptr<Process> stund_;
};

TEST_F(StunTest, TypeDependsOnWhatLiesBetween) {
  StartServer();
  ASSERT_EQ(server_.Ip({"route", "add", "192.168.7.0/24", "via", "198.51.100.20"}), 0);

  // The router's own traffic, straight onto the server's network.
  auto direct = Discover(router_);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->nat, NatType::kNoNat);
  ASSERT_TRUE(direct->mapped.has_value());
  EXPECT_EQ(direct->mapped->ip, "198.51.100.20");
  EXPECT_EQ(direct->mapped->family, 1);
  EXPECT_NE(direct->mapped->port, 0);

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> router_setup;  // nft commands
    NatType want;
    std::string mapped_ip;
  };
  const std::vector<Case> cases{
      // Routed, not translated: the client's own address is what the server sees.
      {"routed", {}, NatType::kNoNat, "192.168.7.2"},
      // Routed behind a stateful filter that lets in only answers to what
      // went out: the answer from the other address and port never arrives.
      {"stateful filter",
       {{"add", "table", "inet", "dvfw"},
        {"add", "chain", "inet", "dvfw", "forwarding", "{ type filter hook forward priority 0 ; }"},
        {"add", "rule", "inet", "dvfw", "forwarding", "iifname", "wan", "ct", "state", "new", "drop"}},
       NatType::kSymmetricUdpFirewall,
       "192.168.7.2"},
      // Masquerade: the unanswered datagram of test II leaves a connection
      // entry on the router's public port, so the next destination gets a
      // fresh port: the mapping depends on the destination.
      {"masquerade",
       {{"delete", "table", "inet", "dvfw"},
        {"add", "table", "ip", "dvnat"},
        {"add", "chain", "ip", "dvnat", "post", "{ type nat hook postrouting priority 100 ; }"},
        {"add", "rule", "ip", "dvnat", "post", "oifname", "wan", "masquerade"}},
       NatType::kSymmetric,
       "198.51.100.20"},
  };
  for (const auto& c : cases) {
    for (auto cmd : c.router_setup) {
      cmd.insert(cmd.begin(), "nft");
      ASSERT_EQ(router_.Run(cmd), 0) << c.name;
    }
    auto r = Discover(client_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->nat, c.want) << c.name << ": " << NatTypeName(r->nat);
    ASSERT_TRUE(r->mapped.has_value()) << c.name;
    EXPECT_EQ(r->mapped->ip, c.mapped_ip) << c.name;
  }
}

TEST_F(StunTest, NoServerAndNoName) {
  // Nothing listens: UDP reads as blocked and no address is reported.
  auto blocked = Discover(router_);
  ASSERT_TRUE(blocked.ok()) << blocked.error().message();
  EXPECT_EQ(blocked->nat, NatType::kUdpBlocked);
  EXPECT_FALSE(blocked->mapped.has_value());
  EXPECT_STREQ(NatTypeName(blocked->nat), "UDP is blocked");

  // A name that cannot be resolved is an error (no resolver is reachable in here).
  auto unresolved = Discover(router_, "stun.no-such-host.invalid:3478");
  EXPECT_FALSE(unresolved.ok());
}

TEST(NatTypeName, EveryType) {
  struct Case {
    NatType type;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{
           {NatType::kUnexpectedResponse, "Unexpected response from the STUN server"},
           {NatType::kNoNat, "Not behind a NAT"},
           {NatType::kUdpBlocked, "UDP is blocked"},
           {NatType::kFullCone, "Full cone NAT"},
           {NatType::kSymmetric, "Symmetric NAT"},
           {NatType::kRestricted, "Restricted NAT"},
           {NatType::kPortRestricted, "Port restricted NAT"},
           {NatType::kSymmetricUdpFirewall, "Symmetric UDP firewall"},
       }) {
    EXPECT_STREQ(NatTypeName(c.type), c.name);
  }
}

}  // namespace
}  // namespace divi::utils
