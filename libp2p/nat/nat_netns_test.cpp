// Port mapping against miniupnpd on a NAT router made of network
// namespaces: our node behind the router maps its listen port through
// NAT-PMP or UPnP, advertises the mapped address, is reached through it
// from the public side, and removes the mapping on close.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libp2p/nat/gateway_fixture.h"
#include "libp2p/nat/nat.h"
#include "libp2p/protocols/identify.h"
#include "tests/support/io_thread.h"
#include "tests/support/netns.h"

namespace libp2p::nat {
namespace {

using namespace std::chrono_literals;
using divi::testing::IoThread;
using divi::testing::NetNs;
using testing::kMiniupnpd;
using testing::kWanIp;
using testing::Router;

bool Contains(const std::vector<Multiaddr>& list, const Multiaddr& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// One row per protocol: which discovery to enable and the gateway name the manager must then
// report.
struct Case {
  const char* name;
  bool natpmp;
  bool upnp;
  const char* gateway;
};

class NatNetns : public ::testing::TestWithParam<Case> {};

// Skips without namespace support or miniupnpd; the router is built inside the test, so each case
// starts with no mappings.
TEST_P(NatNetns, MapsAdvertisesIsReachedAndRemoves) {
  DIVI_REQUIRE_NETNS();
  if (access(kMiniupnpd, X_OK) != 0) GTEST_SKIP() << "miniupnpd is not installed";
  const Case& c = GetParam();
  Router router;
  ASSERT_TRUE(router.Build()) << "router with miniupnpd did not come up";

  // inside runs in the LAN namespace and outside on the public segment, so each host sees the
  // network from its side.
  IoThread inside(&router.lan), outside(&router.pub);
  NatOptions nat_options;
  nat_options.enabled = true;
  nat_options.try_natpmp = c.natpmp;
  nat_options.try_upnp = c.upnp;
  auto nat = std::make_shared<NatManager>(nat_options);
  std::unique_ptr<Host> node, peer;
  std::vector<std::vector<Multiaddr>> updates;
  EventBus::Subscription sub;
  inside.Call([&]() -> awaitable<void> {
    HostOptions options;
    // Port 0 lets the host choose; the chosen port is read back below.
    options.listen_addrs = {*Multiaddr::FromString("/ip4/0.0.0.0/tcp/0")};
    // The factory goes into the options, since the host takes it when built.
    options.addrs_factory = nat->MakeAddrsFactory();
    auto h = NewHost(inside.executor(), std::move(options));
    if (!h) co_return;
    node = std::move(*h);
    sub = node->event_bus().Subscribe<EvtLocalAddressesUpdated>(
        [&](const EvtLocalAddressesUpdated& e) { updates.push_back(e.added); });
    // Start runs on the inside executor, where the manager reads the listen addresses.
    nat->Start(*node);
  });
  outside.Call([&]() -> awaitable<void> {
    auto h = NewHost(outside.executor(), HostOptions{});
    if (h) peer = std::move(*h);
    co_return;
  });
  ASSERT_TRUE(node && peer);
  // The expected external port equals the listen port, the number the manager asks for first.
  auto port = node->ListenAddrs()[0].ValueFor("tcp").value_or("0");
  auto mapped = *Multiaddr::FromString(std::string("/ip4/") + kWanIp + "/tcp/" + port);

  // The mapping shows up in the host's addresses, announced on the bus.
  bool advertised = false;
  // Polls up to 200 times at 50 ms, about 10 s, because discovery and mapping run on the manager's
  // thread.
  for (int i = 0; i < 200 && !advertised; i++) {
    advertised = inside.Call([&]() -> awaitable<bool> {
      bool in_addrs = Contains(node->Addrs(), mapped);
      bool announced =
          std::any_of(updates.begin(), updates.end(), [&](const auto& u) { return Contains(u, mapped); });
      co_return in_addrs&& announced;
    });
    if (!advertised) usleep(50 * 1000);
  }
  ASSERT_TRUE(advertised) << "mapped address " << mapped.ToString() << " not advertised";
  EXPECT_EQ(nat->gateway(), c.gateway);
  ASSERT_EQ(nat->mappings().size(), 1u);
  EXPECT_EQ(nat->mappings()[0].internal_port, std::stoi(port));
  // The rule in the router's nft chain shows the mapping exists on the router, not only in the
  // manager.
  EXPECT_NE(router.Rules().find("dport " + port), std::string::npos) << router.Rules();

  // A public node reaches ours through the router's address.
  auto reached = outside.Call([&]() -> awaitable<divi::Status> {
    const AddrInfo target{node->id(), {mapped}};
    co_return co_await peer->Connect(target);
  });
  EXPECT_TRUE(reached.ok()) << reached.error().message();
  // Closing the connection means the later dial must open a new one through the mapped address.
  outside.Call([&]() -> awaitable<void> { co_await peer->ClosePeer(node->id()); });

  // Closing takes the mapping off the router and out of our addresses.
  nat->Close();
  // Close returns only after the worker removed its mappings and published an empty list, so this
  // needs no polling.
  EXPECT_TRUE(nat->mappings().empty());
  EXPECT_EQ(router.Rules().find("dport " + port), std::string::npos) << router.Rules();
  bool withdrawn = false;
  // The host drops the address only once the posted signal runs on its executor, hence the
  // polling.
  for (int i = 0; i < 100 && !withdrawn; i++) {
    withdrawn = inside.Call([&]() -> awaitable<bool> { co_return !Contains(node->Addrs(), mapped); });
    if (!withdrawn) usleep(20 * 1000);
  }
  EXPECT_TRUE(withdrawn);
  auto refused = outside.Call([&]() -> awaitable<divi::Status> {
    const AddrInfo target{node->id(), {mapped}};
    co_return co_await peer->Connect(target);
  });
  // With the forwarding rule gone the dial through the router fails.
  EXPECT_FALSE(refused.ok());

  // Hosts close before their threads stop; the subscription and the manager are released last.
  inside.Call([&]() -> awaitable<void> { co_await node->Close(); });
  outside.Call([&]() -> awaitable<void> { co_await peer->Close(); });
  inside.Stop();
  outside.Stop();
  sub.Reset();
  nat.reset();
}

// The name lambda names each case "natpmp" or "upnp".
INSTANTIATE_TEST_SUITE_P(Gateways, NatNetns,
                         ::testing::Values(Case{"natpmp", true, false, "NAT-PMP"},
                                           Case{"upnp", false, true, "UPnP"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libp2p::nat
