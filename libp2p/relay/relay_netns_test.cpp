// A small internet in network namespaces: a public segment (documentation
// addresses, so that they count as public) with a relay, and two home
// networks, each behind its own NAT router. Two nodes behind the NATs reach
// each other through the relay, then punch a direct TCP connection.
//
//          a (10.0.1.2) -- nat-a (198.51.100.1) --+
//                                                  +-- switch -- relay (198.51.100.10)
//          b (10.0.2.2) -- nat-b (198.51.100.2) --+
//
// The routers masquerade (Linux keeps the source port when it can, as
// endpoint-independent home routers do) and drop unsolicited inbound
// connections instead of answering them with a reset, as home routers do.
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libp2p/host/testing.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/holepunch.h"
#include "libp2p/relay/relay_test_node.h"
#include "libp2p/relay/service.h"
#include "tests/support/io_thread.h"
#include "tests/support/nat_internet.h"
#include "tests/support/netns.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using divi::testing::NetNs;

using NsThread = divi::testing::IoThread;
using Node = testing::RelayNode;

class NatInternet : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    if (GetParam() && access(RELAY_PEER_DIR "/node_modules/libp2p", F_OK) != 0) {
      GTEST_SKIP() << "js-libp2p is not installed (npm ci in tests/interop)";
    }
    ASSERT_EQ(net_.Build(), "");
  }

  void TearDown() override {
    if (js_) {
      js_->CloseStdin();
      js_->Wait(10s);
      js_.reset();
    }
  }

  divi::testing::NatInternet net_;
  std::unique_ptr<divi::testing::Process> js_;
};

TEST_P(NatInternet, RelayedThenHolePunched) {
  NsThread relay_thread(&*net_.relay), a_thread(&*net_.a), b_thread(&*net_.b);
  std::unique_ptr<Node> ours;
  AddrInfo relay_info;
  if (GetParam()) {
    js_ = std::make_unique<divi::testing::Process>(
        net_.relay->Exec({"node", RELAY_PEER_DIR "/relay_peer.mjs", "relay", "/ip4/198.51.100.10/tcp/4001"}));
    auto hello = js_->ReadLine(30s);
    ASSERT_TRUE(hello.has_value()) << "the js relay did not start";
    auto j = nlohmann::json::parse(*hello);
    relay_info.id = *PeerId::FromString(j["id"].get<std::string>());
    relay_info.addrs = {*Multiaddr::FromString("/ip4/198.51.100.10/tcp/4001")};
  } else {
    ours = std::make_unique<Node>(relay_thread, "/ip4/198.51.100.10/tcp/4001", true);
    ASSERT_TRUE(ours->host);
    relay_info = {ours->host->id(), ours->host->ListenAddrs()};
  }

  Node a(a_thread, "/ip4/0.0.0.0/tcp/4001"), b(b_thread, "/ip4/0.0.0.0/tcp/4001");
  ASSERT_TRUE(a.host && b.host);

  // b reserves a slot and is known to a only by its relayed addresses.
  auto rsvp = b.thread.Call([&]() { return b.client->Reserve(relay_info); });
  ASSERT_TRUE(rsvp.ok()) << rsvp.error().message();
  auto relayed = RelayedAddrs(*rsvp);
  ASSERT_FALSE(relayed.empty());
  // The relay saw b at its router's address, on the port b listens on.
  auto b_seen = b.thread.Call([&]() -> awaitable<std::vector<Multiaddr>> {
    co_await testing::Eventually([&] { return !b.punch->LocalAddrs().empty(); });
    co_return b.punch->LocalAddrs();
  });
  ASSERT_FALSE(b_seen.empty());
  EXPECT_EQ(b_seen[0].ToString(), "/ip4/198.51.100.2/tcp/4001");

  auto start = Clock::now();
  auto first = a.thread.Call([&]() -> awaitable<divi::Result<std::string>> {
    AddrInfo info{b.host->id(), relayed};
    if (auto st = co_await a.host->Connect(info); !st) co_return st.error();
    auto conn = a.host->BestConnection(b.host->id());
    if (!conn) co_return divi::Error("no connection");
    std::string remote = conn->remote_addr().ToString();
    auto rtt = co_await Ping(*a.host, b.host->id(), 1);
    if (!rtt) co_return rtt.error();
    co_return remote;
  });
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto first_addr = Multiaddr::FromString(*first);
  ASSERT_TRUE(first_addr.ok());
  EXPECT_TRUE(IsRelay(*first_addr)) << *first;

  // b was reached through the relay, so b starts the hole punch; a ends up
  // with a direct connection that new streams use.
  auto direct = a.thread.Call([&]() -> awaitable<divi::Result<std::string>> {
    bool ok = co_await testing::Eventually(
        [&] {
          auto best = a.host->BestConnection(b.host->id());
          return best && !best->IsRelayed();
        },
        60s);
    if (!ok) co_return divi::Error("no direct connection");
    auto conn = a.host->BestConnection(b.host->id());
    std::string remote = conn->remote_addr().ToString();
    auto rtt = co_await Ping(*a.host, b.host->id(), 3);
    if (!rtt) co_return rtt.error();
    co_return remote;
  });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "/ip4/198.51.100.2/tcp/4001");
  RecordProperty("first_contact_to_direct_ms", static_cast<int>(elapsed.count()));
  std::printf("first contact to direct connection: %lld ms\n", static_cast<long long>(elapsed.count()));

  auto b_side = b.thread.Call([&]() -> awaitable<std::string> {
    co_await testing::Eventually([&] {
      auto best = b.host->BestConnection(a.host->id());
      return best && !best->IsRelayed();
    });
    auto best = b.host->BestConnection(a.host->id());
    co_return best ? best->remote_addr().ToString() : std::string();
  });
  EXPECT_EQ(b_side, "/ip4/198.51.100.1/tcp/4001");
}

INSTANTIATE_TEST_SUITE_P(Relays, NatInternet, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "JsRelay" : "OurRelay"; });

}  // namespace
}  // namespace libp2p
