// Circuit relay v2 and DCUtR against js-libp2p (relay_peer.mjs). On
// loopback: our node reserves on a js relay and a js node reaches it there;
// a js node reserves on our relay and our node reaches it there. In a small
// internet of network namespaces: our node and a js node behind separate
// NATs meet through a relay and move to a hole-punched direct connection.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libp2p/host/host.h"
#include "libp2p/host/testing.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/holepunch.h"
#include "libp2p/relay/relay_test_node.h"
#include "libp2p/relay/service.h"
#include "tests/interop/js_peer.h"
#include "tests/support/io_thread.h"
#include "tests/support/nat_internet.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// relay_peer.mjs with the given arguments.
struct JsPeer : testing::JsPeer {
  explicit JsPeer(std::vector<std::string> args, const divi::testing::NetNs* ns = nullptr)
      : testing::JsPeer(RELAY_PEER_DIR "/relay_peer.mjs", std::move(args), ns) {}
};

class RelayInterop : public ::testing::Test {
 protected:
  template <typename F>
  auto Call(F body) {
    return io_.Call(std::move(body));
  }

  void SetUp() override {
    if (access(RELAY_PEER_DIR "/node_modules/libp2p", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
  }
  void TearDown() override {
    if (host_) Call([this]() -> awaitable<void> { co_await host_->Close(); });
    io_.Stop();
    service_.reset();
    client_.reset();
    ping_.reset();
    identify_.reset();
    host_.reset();
  }

  void StartHost(bool relay) {
    Call([&]() -> awaitable<void> {
      HostOptions options;
      options.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")};
      auto h = NewHost(io_.executor(), std::move(options));
      if (!h) co_return;
      host_ = std::move(*h);
      identify_ = std::make_unique<IdentifyService>(*host_);
      ping_ = std::make_unique<PingService>(*host_);
      client_ = std::make_unique<RelayClient>(*host_);
      if (relay) service_ = std::make_unique<RelayService>(*host_);
    });
  }

  divi::testing::IoThread io_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<IdentifyService> identify_;
  std::unique_ptr<PingService> ping_;
  std::unique_ptr<RelayClient> client_;
  std::unique_ptr<RelayService> service_;
};

TEST_F(RelayInterop, JsReachesUsThroughJsRelay) {
  StartHost(false);
  ASSERT_TRUE(host_);
  JsPeer relay({"relay", "/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(relay.started);
  AddrInfo relay_info{relay.id, {}};
  for (const auto& a : relay.addrs) {
    auto m = Multiaddr::FromString(a);
    if (m && m->SplitPeerId()) relay_info.addrs.push_back(m->SplitPeerId()->first);
  }
  auto rsvp = Call([&]() { return client_->Reserve(relay_info); });
  ASSERT_TRUE(rsvp.ok()) << rsvp.error().message();
  auto relayed = RelayedAddrs(*rsvp);
  ASSERT_FALSE(relayed.empty());

  JsPeer js({"client", "/ip4/127.0.0.1/tcp/0"});
  ASSERT_TRUE(js.started);
  auto target = relayed[0].ToString() + "/p2p/" + host_->id().ToString();
  auto r = js.Command({{"cmd", "ping"}, {"addr", target}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  ASSERT_FALSE(r["remote"].empty());
  EXPECT_NE(r["remote"][0].get<std::string>().find("/p2p-circuit"), std::string::npos) << r.dump();
  // Our side holds the relayed connection the js node opened.
  auto ours = Call([&]() -> awaitable<std::string> {
    auto c = host_->BestConnection(js.id);
    co_return c ? c->remote_addr().ToString() : std::string();
  });
  EXPECT_NE(ours.find("/p2p/" + relay.id.ToString() + "/p2p-circuit"), std::string::npos) << ours;
}

TEST_F(RelayInterop, WeReachJsThroughOurRelay) {
  StartHost(true);
  ASSERT_TRUE(host_);
  auto relay_addr = host_->Addrs()[0].ToString() + "/p2p/" + host_->id().ToString();
  // A second host of ours dials; the first one is the relay.
  std::unique_ptr<Host> dialer;
  std::unique_ptr<RelayClient> dialer_client;
  Call([&]() -> awaitable<void> {
    HostOptions options;
    options.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")};
    auto h = NewHost(io_.executor(), std::move(options));
    if (!h) co_return;
    dialer = std::move(*h);
    dialer_client = std::make_unique<RelayClient>(*dialer);
  });
  ASSERT_TRUE(dialer);

  JsPeer js({"client", "/ip4/127.0.0.1/tcp/0", relay_addr});
  ASSERT_TRUE(js.started);
  auto circuit = js.AddrWith("/p2p-circuit");
  ASSERT_TRUE(circuit.has_value()) << "the js node got no reservation on our relay";
  EXPECT_EQ(service_->reservations(), 1u);

  auto result = Call([&]() -> awaitable<divi::Result<std::string>> {
    // "<relay>/p2p/<relay id>/p2p-circuit/p2p/<js id>" without its last part.
    AddrInfo info{js.id, {Multiaddr::FromString(*circuit)->Decapsulate("p2p")}};
    if (auto st = co_await dialer->Connect(info); !st) co_return st.error();
    auto rtt = co_await Ping(*dialer, js.id, 2);
    if (!rtt) co_return rtt.error();
    co_return dialer->BestConnection(js.id)->remote_addr().ToString();
  });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_NE(result->find("/p2p-circuit"), std::string::npos) << *result;
  Call([&]() -> awaitable<void> { co_await dialer->Close(); });
  dialer_client.reset();
  dialer.reset();
}

// DCUtR with a js-libp2p node, each behind its own NAT:
//
//   ours (10.0.1.2) -- nat-a (11.22.33.1) --+
//                                              +-- relay (11.22.33.10)
//   js   (10.0.2.2) -- nat-b (11.22.33.2) --+
//
// js-libp2p counts the documentation ranges as private and would neither
// offer nor dial them, so the public segment takes an ordinary block; it
// exists only inside the test's namespaces.
//
// js-libp2p's TCP transport dials from an ephemeral port, so a js node
// behind a NAT is seen at a port nothing can dial back to and cannot take
// part in a true simultaneous open. The arrangement that works, as it
// would on the internet, is the one a UPnP router gives it: nat-b forwards
// its public port 4001 to the js node's listen port and the js node
// announces 11.22.33.2:4001. Our node is the one behind a plain
// endpoint-independent NAT that keeps the source port of its dials (which
// leave from its listen port).
//
// Our node dials the js node through the relay, so the js node (dialled
// through the relay) starts DCUtR and our node answers. On SYNC our node
// dials the announced address at once and secures the connection as the
// initiator, while the js node's listener answers as responder; the js
// node's own dial to nat-a comes from an ephemeral port and is dropped by
// nat-a. Our node ends up with a direct connection that new streams use.
class DcutrInterop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    if (access(RELAY_PEER_DIR "/node_modules/@libp2p/dcutr", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
    divi::testing::NatInternet::Options o;
    o.public_net = "11.22.33";
    ASSERT_EQ(net_.Build(o), "");
    // nat-b forwards its public port 4001 to the js node, as a UPnP
    // gateway does once asked for a mapping.
    const auto& r = *net_.nat_b;
    ASSERT_EQ(r.Run({"nft", "add", "chain", "ip", "divinat", "pre",
                     "{ type nat hook prerouting priority -100 ; }"}),
              0);
    ASSERT_EQ(r.Run({"nft", "add", "rule", "ip", "divinat", "pre", "iifname", "wan", "tcp", "dport", "4001",
                     "dnat", "to", "10.0.2.2:4001"}),
              0);
  }

  divi::testing::NatInternet net_;
};

TEST_P(DcutrInterop, RelayedConnectionMovesToHolePunchedOne) {
  const bool js_relay = GetParam();
  divi::testing::IoThread relay_thread(&*net_.relay), a_thread(&*net_.a);
  std::unique_ptr<testing::RelayNode> our_relay;
  std::unique_ptr<JsPeer> js_relay_peer;
  std::string relay_p2p;
  AddrInfo relay_info;
  if (js_relay) {
    js_relay_peer = std::make_unique<JsPeer>(std::vector<std::string>{"relay", "/ip4/11.22.33.10/tcp/4001"},
                                             &*net_.relay);
    ASSERT_TRUE(js_relay_peer->started);
    relay_info.id = js_relay_peer->id;
  } else {
    our_relay = std::make_unique<testing::RelayNode>(relay_thread, "/ip4/11.22.33.10/tcp/4001", true);
    ASSERT_TRUE(our_relay->host);
    relay_info.id = our_relay->host->id();
  }
  relay_info.addrs = {*Multiaddr::FromString("/ip4/11.22.33.10/tcp/4001")};
  relay_p2p = "/ip4/11.22.33.10/tcp/4001/p2p/" + relay_info.id.ToString();

  JsPeer js({"punch", "/ip4/0.0.0.0/tcp/4001", relay_p2p, "/ip4/11.22.33.2/tcp/4001"}, &*net_.b);
  ASSERT_TRUE(js.started);
  auto circuit = js.AddrWith("/p2p-circuit");
  ASSERT_TRUE(circuit.has_value()) << "the js node got no reservation";

  testing::RelayNode ours(a_thread, "/ip4/0.0.0.0/tcp/4001");
  ASSERT_TRUE(ours.host);
  // Our node is connected to the relay, as automatic relaying keeps it, and
  // knows from it where nat-a shows it.
  auto seen = ours.thread.Call([&]() -> awaitable<std::vector<Multiaddr>> {
    if (auto st = co_await ours.host->Connect(relay_info); !st) co_return std::vector<Multiaddr>{};
    co_await testing::Eventually([&] { return !ours.punch->LocalAddrs().empty(); });
    co_return ours.punch->LocalAddrs();
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].ToString(), "/ip4/11.22.33.1/tcp/4001");

  auto start = Clock::now();
  auto first = ours.thread.Call([&]() -> awaitable<divi::Result<std::string>> {
    AddrInfo info{js.id, {Multiaddr::FromString(*circuit)->Decapsulate("p2p")}};
    if (auto st = co_await ours.host->Connect(info); !st) co_return st.error();
    auto conn = ours.host->BestConnection(js.id);
    co_return conn ? conn->remote_addr().ToString() : std::string();
  });
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_NE(first->find("/p2p-circuit"), std::string::npos) << *first;

  auto direct = ours.thread.Call([&]() -> awaitable<divi::Result<std::string>> {
    bool moved = co_await testing::Eventually(
        [&] {
          auto best = ours.host->BestConnection(js.id);
          return best && !best->IsRelayed();
        },
        60s);
    if (!moved) co_return divi::Error("no direct connection");
    co_return ours.host->BestConnection(js.id)->remote_addr().ToString();
  });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "/ip4/11.22.33.2/tcp/4001");
  RecordProperty("first_contact_to_direct_ms", static_cast<int>(elapsed.count()));
  std::printf("first contact to direct connection with js-libp2p: %lld ms\n",
              static_cast<long long>(elapsed.count()));

  // Streams opened now run over the direct connection, both ways.
  auto streamed = ours.thread.Call([&]() -> awaitable<divi::Result<std::string>> {
    auto rtt = co_await Ping(*ours.host, js.id, 3);
    if (!rtt) co_return rtt.error();
    co_return ours.host->BestConnection(js.id)->remote_addr().ToString();
  });
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(*streamed, "/ip4/11.22.33.2/tcp/4001");
  auto conns = js.Command({{"cmd", "conns"}, {"peer", ours.host->id().ToString()}});
  ASSERT_TRUE(conns["ok"].get<bool>()) << conns.dump();
  bool js_direct = false;
  for (const auto& r : conns["remote"]) {
    auto text = r.get<std::string>();
    js_direct |=
        text.find("/p2p-circuit") == std::string::npos && text.rfind("/ip4/11.22.33.1/tcp/4001", 0) == 0;
  }
  EXPECT_TRUE(js_direct) << conns.dump();
  auto pinged = js.Command({{"cmd", "ping"}, {"peer", ours.host->id().ToString()}});
  EXPECT_TRUE(pinged["ok"].get<bool>()) << pinged.dump();
}

INSTANTIATE_TEST_SUITE_P(Relays, DcutrInterop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "JsRelay" : "OurRelay"; });

}  // namespace
}  // namespace libp2p
