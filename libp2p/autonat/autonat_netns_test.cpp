// AutoNAT in a small internet made of network namespaces: a server and a
// node on a public segment (documentation addresses, so they count as
// public), and a node behind a masquerading router.
#include <gtest/gtest.h>

#include "libp2p/autonat/autonat.h"
#include "libp2p/autonat/autonat_test_node.h"
#include "libp2p/protocols/identify.h"
#include "tests/support/io_thread.h"
#include "tests/support/netns.h"

namespace libp2p::autonat {
namespace {

using divi::testing::IoThread;
using divi::testing::NetNs;
using testing::NsNode;

// Connects, waits for identify (which tells us our observed address) and
// asks the server once.
divi::Result<DialResponse> ProbeVia(NsNode& node, NsNode& server) {
  // Call returns the coroutine's result to the test thread, so it waits for the run to finish, and
  // the [&] captures stay valid for the whole run.
  return node.io.Call([&]() -> awaitable<divi::Result<DialResponse>> {
    AddrInfo info{server.host->id(), server.host->Addrs()};
    auto st = co_await node.host->Connect(info);
    if (!st.ok()) co_return st.error();
    // Identify has to finish first: the server's identify reply carries the address it sees the
    // node on, and the client offers that observed address as a candidate.
    auto identified = co_await node.identify->IdentifyWait(node.host->BestConnection(server.host->id()));
    if (!identified.ok()) co_return identified.error();
    // Probe records the answer in the client's tracker, so a changed verdict also appears in
    // node.events.
    co_return co_await node.client->Probe(server.host->id());
  });
}

TEST(AutonatNetns, PublicNodeIsPublicAndNattedNodeIsPrivate) {
  DIVI_REQUIRE_NETNS();
  // sw only holds the bridge of the public segment. srv, pub and the router's wan side hang off
  // that bridge, and lan reaches the world only through rt.
  NetNs sw("sw"), srv("srv"), pub("pub"), rt("rt"), lan("lan");
  ASSERT_TRUE(sw.ok() && srv.ok() && pub.ok() && rt.ok() && lan.ok());
  ASSERT_TRUE(divi::testing::AddBridge(sw, "br0"));
  ASSERT_TRUE(divi::testing::Attach(srv, "eth0", "198.51.100.1/24", sw, "br0", "p1"));
  ASSERT_TRUE(divi::testing::Attach(pub, "eth0", "198.51.100.2/24", sw, "br0", "p2"));
  ASSERT_TRUE(divi::testing::Attach(rt, "wan", "198.51.100.3/24", sw, "br0", "p3"));
  ASSERT_TRUE(divi::testing::Link(lan, "eth0", "10.0.0.2/24", rt, "lan", "10.0.0.1/24"));
  ASSERT_TRUE(rt.EnableForwarding());
  ASSERT_TRUE(rt.Masquerade("wan"));
  ASSERT_TRUE(lan.DefaultRoute("10.0.0.1"));
  {
    NsNode server(srv, "/ip4/198.51.100.1/tcp/4001");
    NsNode open_node(pub, "/ip4/0.0.0.0/tcp/4001");
    NsNode natted(lan, "/ip4/0.0.0.0/tcp/4001");
    ASSERT_TRUE(server.host && open_node.host && natted.host);
    server.io.Call([&]() -> awaitable<void> {
      // Default options refuse private addresses, and the 198.51.100.x documentation addresses
      // pass that filter here.
      server.server = std::make_unique<Server>(*server.host);  // public addresses only
      co_return;
    });
    for (NsNode* n : {&open_node, &natted}) {
      n->io.Call([&]() -> awaitable<void> {
        // Each client is built on its own node's I/O thread. The loop's n stays valid because Call
        // waits for the lambda to finish.
        n->client = std::make_unique<Client>(*n->host);
        co_return;
      });
    }

    auto open_result = ProbeVia(open_node, server);
    ASSERT_TRUE(open_result.ok()) << open_result.error().message();
    EXPECT_EQ(open_result->status, ResponseStatus::kOk) << open_result->status_text;
    ASSERT_TRUE(open_result->addr.has_value());
    // The server reports the address it reached, which is pub's own interface address.
    EXPECT_EQ(open_result->addr->ValueFor("ip4"), std::optional<std::string>("198.51.100.2"));
    // A single success moves the verdict from unknown to public, so exactly one event is expected.
    EXPECT_EQ(open_node.events, std::vector<Reachability>{Reachability::kPublic});

    auto nat_result = ProbeVia(natted, server);
    ASSERT_TRUE(nat_result.ok()) << nat_result.error().message();
    // The dial back goes to the router's address and reaches the router, not the node behind it,
    // so the answer is a dial error rather than a transport failure.
    EXPECT_EQ(nat_result->status, ResponseStatus::kDialError) << nat_result->status_text;
    // One failure from unknown is enough for private.
    EXPECT_EQ(natted.events, std::vector<Reachability>{Reachability::kPrivate});
    // The one address it could offer was the router's.
    auto candidates = natted.io.Call(
        [&]() -> awaitable<std::vector<Multiaddr>> { co_return natted.client->CandidateAddrs(); });
    // Without this check, an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(candidates.empty());
    for (const auto& a : candidates) EXPECT_EQ(a.ValueFor("ip4"), std::optional<std::string>("198.51.100.3"));
  }
}

}  // namespace
}  // namespace libp2p::autonat
