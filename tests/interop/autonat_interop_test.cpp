// AutoNAT v1 against js-libp2p (dht_peer.mjs runs @libp2p/autonat) in a
// small internet of network namespaces: a server and a node on a public
// segment and a node behind a masquerading router that drops unsolicited
// inbound connections. js-libp2p counts the documentation ranges as private
// (it neither asks about nor dials them), so the public segment takes an
// ordinary block; it exists only inside the test's namespaces.
//
//   srv (11.22.33.1)  pub (11.22.33.2)  rt (11.22.33.3) -- lan (10.0.0.2)
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libp2p/autonat/autonat.h"
#include "libp2p/autonat/autonat_test_node.h"
#include "libp2p/host/testing.h"
#include "libp2p/protocols/identify.h"
#include "tests/interop/js_peer.h"
#include "tests/support/io_thread.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace libp2p::autonat {
namespace {

using namespace std::chrono_literals;
using divi::testing::NetNs;
using nlohmann::json;
using Ours = testing::NsNode;

// dht_peer.mjs in a namespace.
struct JsPeer : libp2p::testing::JsPeer {
  JsPeer(const NetNs& ns, const std::string& listen)
      : libp2p::testing::JsPeer(INTEROP_DIR "/dht_peer.mjs", {listen}, &ns) {}
  // Whether the js node holds addr as verified by AutoNAT.
  bool Verified(const std::string& addr) {
    auto r = Command({{"cmd", "addrs"}});
    for (const auto& a : r.value("addrs", json::array())) {
      if (a["addr"].get<std::string>().rfind(addr, 0) == 0 && a["verified"].get<bool>()) return true;
    }
    return false;
  }
};

class AutonatInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    if (access(INTEROP_DIR "/node_modules/@libp2p/autonat", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
    sw_.emplace("sw");
    srv_.emplace("srv");
    pub_.emplace("pub");
    rt_.emplace("rt");
    lan_.emplace("lan");
    for (auto* ns : {&*sw_, &*srv_, &*pub_, &*rt_, &*lan_}) ASSERT_TRUE(ns->ok()) << ns->name();
    ASSERT_TRUE(divi::testing::AddBridge(*sw_, "br0"));
    ASSERT_TRUE(divi::testing::Attach(*srv_, "eth0", "11.22.33.1/24", *sw_, "br0", "p1"));
    ASSERT_TRUE(divi::testing::Attach(*pub_, "eth0", "11.22.33.2/24", *sw_, "br0", "p2"));
    ASSERT_TRUE(divi::testing::Attach(*rt_, "wan", "11.22.33.3/24", *sw_, "br0", "p3"));
    ASSERT_TRUE(divi::testing::Link(*lan_, "eth0", "10.0.0.2/24", *rt_, "lan", "10.0.0.1/24"));
    ASSERT_TRUE(rt_->EnableForwarding());
    ASSERT_TRUE(rt_->Masquerade("wan"));
    // Unsolicited connections from outside are dropped, as home routers do.
    ASSERT_EQ(rt_->Run({"nft", "add", "table", "ip", "divifw"}), 0);
    ASSERT_EQ(
        rt_->Run({"nft", "add", "chain", "ip", "divifw", "in", "{ type filter hook input priority 0 ; }"}),
        0);
    ASSERT_EQ(rt_->Run({"nft", "add", "rule", "ip", "divifw", "in", "iifname", "wan", "ct", "state", "new",
                        "drop"}),
              0);
    ASSERT_TRUE(lan_->DefaultRoute("10.0.0.1"));
  }

  // Torn down in reverse: hosts first.
  std::optional<NetNs> sw_, srv_, pub_, rt_, lan_;
};

// Connects to the server, waits for identify (which tells the node where it
// is seen) and asks once.
divi::Result<DialResponse> Probe(Ours& node, const PeerId& server, const std::string& server_addr) {
  return node.io.Call([&]() -> awaitable<divi::Result<DialResponse>> {
    AddrInfo info{server, {*Multiaddr::FromString(server_addr)}};
    auto st = co_await node.host->Connect(info);
    if (!st.ok()) co_return st.error();
    auto identified = co_await node.identify->IdentifyWait(node.host->BestConnection(server));
    if (!identified.ok()) co_return identified.error();
    co_return co_await node.client->Probe(server);
  });
}

// js-libp2p's AutoNAT v1 server (3.x) dials back through its own connection
// manager, which hands it the connection the request came over: it counts
// that as the dial back (for the node behind the router too, whose dials
// leave from the port it listens on) and closes it before the answer is
// written. No answer ever reaches the asking node, public or not. What
// matters on our side is that a request without an answer decides nothing:
// no verdict, no event, and the node connects again afterwards.
TEST_F(AutonatInterop, JsServerAnswersNothingAndWeDecideNothing) {
  JsPeer js(*srv_, "/ip4/11.22.33.1/tcp/4001");
  ASSERT_TRUE(js.started);
  Ours open_node(*pub_, "/ip4/0.0.0.0/tcp/4001"), natted(*lan_, "/ip4/0.0.0.0/tcp/4001");
  ASSERT_TRUE(open_node.host && natted.host);
  for (Ours* n : {&open_node, &natted}) {
    n->io.Call([&]() -> awaitable<void> {
      n->client = std::make_unique<Client>(*n->host);
      co_return;
    });
    auto result = Probe(*n, js.id, "/ip4/11.22.33.1/tcp/4001");
    EXPECT_FALSE(result.ok()) << "status " << static_cast<int>(result->status);
    auto [reachability, reconnected] = n->io.Call([&]() -> awaitable<std::pair<Reachability, bool>> {
      AddrInfo info{js.id, {*Multiaddr::FromString("/ip4/11.22.33.1/tcp/4001")}};
      auto st = co_await n->host->Connect(info);
      co_return std::make_pair(n->client->reachability(), st.ok());
    });
    EXPECT_EQ(reachability, Reachability::kUnknown);
    EXPECT_TRUE(n->events.empty());
    EXPECT_TRUE(reconnected);
  }
}

TEST_F(AutonatInterop, JsClientAsksOurServer) {
  Ours server(*srv_, "/ip4/11.22.33.1/tcp/4001");
  ASSERT_TRUE(server.host);
  server.io.Call([&]() -> awaitable<void> {
    server.server = std::make_unique<Server>(*server.host);  // public addresses only
    co_return;
  });
  JsPeer js(*pub_, "/ip4/11.22.33.2/tcp/4001");
  ASSERT_TRUE(js.started);
  EXPECT_FALSE(js.Verified("/ip4/11.22.33.2/tcp/4001"));

  auto r = js.Command(
      {{"cmd", "connect"}, {"addr", "/ip4/11.22.33.1/tcp/4001/p2p/" + server.host->id().ToString()}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // The js node asks the one AutoNAT server it knows; our dial back confirms
  // its public listen address.
  bool verified = false;
  for (int i = 0; i < 100 && !verified; i++) {
    verified = js.Verified("/ip4/11.22.33.2/tcp/4001");
    if (!verified) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(verified);
  auto [requests, dials] = server.io.Call([&]() -> awaitable<std::pair<size_t, size_t>> {
    co_return std::make_pair(server.server->requests(), server.server->dials());
  });
  EXPECT_GE(requests, 1u);
  EXPECT_GE(dials, 1u);
}

}  // namespace
}  // namespace libp2p::autonat
