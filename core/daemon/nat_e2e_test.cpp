// Engines behind NAT routers in a small namespace internet, with the
// network's relay on the public segment as their relay and bootstrap peer.
// Members first reach each other through the relay; where both routers keep
// the source port, the hole punch gives them a direct connection and their
// VPN streams move onto it; behind a symmetric NAT the relay keeps carrying
// the traffic.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/daemon/engine_node_fixture.h"
#include "libp2p/nat/gateway_fixture.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/service.h"
#include "tests/support/io_thread.h"
#include "tests/support/nat_internet.h"

namespace divi::core::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Node;
using Clock = std::chrono::steady_clock;

// The network's relay: a plain libp2p host with the relay service.
struct Relay {
  explicit Relay(const divi::testing::NetNs& ns, const std::string& listen) : thread(&ns) {
    thread.Call([&]() -> libp2p::awaitable<void> {
      libp2p::HostOptions options;
      options.listen_addrs = {*libp2p::Multiaddr::FromString(listen)};
      auto h = libp2p::NewHost(thread.executor(), std::move(options));
      if (!h) co_return;
      host = std::move(*h);
      identify = std::make_unique<libp2p::IdentifyService>(*host);
      ping = std::make_unique<libp2p::PingService>(*host);
      service = std::make_unique<libp2p::RelayService>(*host);
    });
  }
  ~Relay() {
    if (host) thread.Call([&]() -> libp2p::awaitable<void> { co_await host->Close(); });
    service.reset();
    ping.reset();
    identify.reset();
    host.reset();
    thread.Stop();
  }
  size_t reservations() {
    return thread.Call([&]() -> libp2p::awaitable<size_t> { co_return service->reservations(); });
  }
  size_t circuits() {
    return thread.Call([&]() -> libp2p::awaitable<size_t> { co_return service->circuits(); });
  }

  divi::testing::IoThread thread;
  std::unique_ptr<libp2p::Host> host;
  std::unique_ptr<libp2p::IdentifyService> identify;
  std::unique_ptr<libp2p::PingService> ping;
  std::unique_ptr<libp2p::RelayService> service;
};

// Whether the symmetric NAT sits in front of b.
class EngineNatTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    // Provider lookups go to a closed loopback port: members learn each
    // other's relayed addresses from the test.
    setenv("DIVI_PROVIDER_SERVERS", "https://127.0.0.1:9", 1);
    divi::testing::NatInternet::Options o;
    o.public_net = "203.0.113";
    o.symmetric_b = GetParam();
    ASSERT_EQ(net_.Build(o), "");
    relay_ = std::make_unique<Relay>(*net_.relay, "/ip4/" + net_.RelayIp() + "/tcp/4001");
    ASSERT_TRUE(relay_->host);
    std::string relay = "/ip4/" + net_.RelayIp() + "/tcp/4001/p2p/" + relay_->host->id().ToString();
    nlohmann::json extra = {{"listen", {"/ip4/0.0.0.0/tcp/4001"}},
                            {"relays", {relay}},
                            {"bootstraps", {relay}},
                            {"relay_boot_delay_ms", 200}};
    a_ = std::make_unique<Node>(*net_.a, "a", "10.0.1.2", "10.77.0.1/32", extra);
    b_ = std::make_unique<Node>(*net_.b, "b", "10.0.2.2", "10.77.0.2/32", extra);
    // Start returned after reaching the bootstrap peer.
    EXPECT_TRUE(a_->LoggedNow("connect to bootstrap ["));
    EXPECT_TRUE(b_->LoggedNow("connect to bootstrap ["));
    // Each member learns the other only by its relayed address, as the
    // provider servers would hand it out.
    for (auto [self, other] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
      std::string relayed = RelayedAddr(*other);
      ASSERT_FALSE(relayed.empty()) << "no relayed address advertised";
      self->Command("add " + other->id() + " " + other->vpn() + "/32 -");
      self->Command("peer " + relayed + "/p2p/" + other->id());
    }
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    relay_.reset();
  }

  // The relayed address a node advertises once automatic relaying holds a
  // reservation.
  static std::string RelayedAddr(Node& n) {
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      std::string line = n.Command("addrs", "addrs");
      std::stringstream ss(line.substr(5));
      std::string addr;
      while (ss >> addr) {
        if (addr.find("/p2p-circuit") != std::string::npos) return addr;
      }
    }
    return "";
  }
  static bool WaitState(Node& n, const Node& other, const std::string& want, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      if (n.Command("state " + other.id(), "state ") == "state " + want) return true;
    }
    return false;
  }
  // VPN streams between the two members that still run over the relay, as
  // n's log tells: opened on a circuit, not yet retired by either side.
  static long RelayedStreams(Node& n, Node& other) {
    long opened =
        static_cast<long>(n.Lines({"successfully create new stream " + other.id(), "p2p-circuit"}).size());
    long retired = static_cast<long>(n.Lines({"close stream[", "p2p-circuit"}).size() +
                                     other.Lines({"close stream[", "p2p-circuit"}).size());
    return opened - retired;
  }
  int Ping(const std::string& to, const std::string& count = "3") {
    return net_.a->Run({"ping", "-c", count, "-i", "0.2", "-W", "3", to});
  }

  divi::testing::NatInternet net_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Node> a_, b_;
};

TEST_P(EngineNatTest, RelayThenDirectWherePunchable) {
  auto start = Clock::now();
  ASSERT_EQ(Ping(b_->vpn()), 0);
  // The first VPN streams ran through the relay: it was the only address.
  auto first = a_->Lines({"successfully create new stream " + b_->id()});
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.front().find("p2p-circuit"), std::string::npos) << first.front();

  if (GetParam()) {
    // Symmetric NAT: the punch cannot work (the port b's router shows the
    // relay is not the one it uses towards a). Give it time to try, then
    // the traffic still flows through the relay.
    std::this_thread::sleep_for(40s);
    EXPECT_EQ(a_->Command("state " + b_->id(), "state "), "state relay");
    EXPECT_EQ(b_->Command("state " + a_->id(), "state "), "state relay");
    EXPECT_EQ(Ping(b_->vpn()), 0);
    EXPECT_GT(relay_->circuits(), 0u);
    return;
  }

  ASSERT_TRUE(WaitState(*a_, *b_, "p2p", 60s));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  RecordProperty("first_contact_to_direct_ms", static_cast<int>(elapsed.count()));
  std::printf("engine: first contact to direct connection: %lld ms\n",
              static_cast<long long>(elapsed.count()));
  EXPECT_TRUE(WaitState(*b_, *a_, "p2p", 10s));

  // The sessions retire their relayed streams (one per side every 10 s) and
  // open replacements on the direct connection; traffic keeps them busy.
  bool moved = false;
  for (auto end = Clock::now() + 120s; Clock::now() < end && !moved;) {
    (void)Ping(b_->vpn(), "5");
    moved = RelayedStreams(*a_, *b_) <= 0 && RelayedStreams(*b_, *a_) <= 0;
  }
  ASSERT_TRUE(moved) << "relayed streams left: " << RelayedStreams(*a_, *b_);
  EXPECT_FALSE(a_->Lines({"close stream[", "p2p-circuit"}).empty() &&
               b_->Lines({"close stream[", "p2p-circuit"}).empty());
  auto direct = a_->Lines({"successfully create new stream " + b_->id(), "/ip4/" + net_.NatBIp() + "/tcp/"});
  EXPECT_FALSE(direct.empty());

  // Without the relay nothing is lost: every stream is on the direct path.
  ASSERT_EQ(net_.relay->Ip({"link", "set", "eth0", "down"}), 0);
  auto out = net_.a->Capture({"ping", "-c", "10", "-i", "0.2", "-W", "2", b_->vpn()});
  EXPECT_NE(out.output.find(" 0% packet loss"), std::string::npos) << out.output;
  EXPECT_EQ(a_->Command("state " + b_->id(), "state "), "state p2p");
}

// Not a check: reports the relayed throughput (scripts/bench-relay.sh).
TEST_P(EngineNatTest, DISABLED_RelayedThroughput) {
  if (!GetParam()) GTEST_SKIP() << "measured where the relay carries the traffic";
  ASSERT_EQ(Ping(b_->vpn()), 0);
  divi::testing::Process server(net_.b->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", b_->vpn()}));
  ASSERT_TRUE(server.WaitForText("listening", 10s));
  auto run = net_.a->Capture({"iperf3", "-c", b_->vpn(), "-t", "5", "-J"});
  ASSERT_EQ(run.status, 0) << run.output;
  auto j = nlohmann::json::parse(run.output);
  double bps = j["end"]["sum_received"]["bits_per_second"].get<double>();
  std::printf("engine: relayed throughput: %.1f MB/s\n", bps / 8 / 1e6);
  EXPECT_EQ(a_->Command("state " + b_->id(), "state "), "state relay");
}

// A relay list replaced at run time is what relaying uses from then on, at
// once rather than at its next poll; a list with a bad entry changes nothing.
TEST(EngineRelayList, ReplacedListIsUsed) {
  DIVI_REQUIRE_NETNS();
  setenv("DIVI_PROVIDER_SERVERS", "https://127.0.0.1:9", 1);
  divi::testing::NatInternet net;
  divi::testing::NatInternet::Options o;
  o.public_net = "203.0.113";
  ASSERT_EQ(net.Build(o), "");
  Relay relay(*net.relay, "/ip4/" + net.RelayIp() + "/tcp/4001");
  ASSERT_TRUE(relay.host);
  std::string good = "/ip4/" + net.RelayIp() + "/tcp/4001/p2p/" + relay.host->id().ToString();
  // Nobody listens on port 9 of the relay's machine.
  std::string dead = "/ip4/" + net.RelayIp() + "/tcp/9/p2p/" + std::string(testing::kGhost);
  nlohmann::json extra = {{"listen", {"/ip4/0.0.0.0/tcp/4001"}},
                          {"relays", {dead}},
                          {"bootstraps", {good}},
                          {"relay_boot_delay_ms", 200}};
  Node a(*net.a, "a", "10.0.1.2", "10.77.0.1/32", extra);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a.Command("addrs", "addrs").find("p2p-circuit"), std::string::npos);
  EXPECT_EQ(a.Command("relays " + good + ",not-an-address", "error ").find("error "), 0u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a.Command("addrs", "addrs").find("p2p-circuit"), std::string::npos);

  ASSERT_EQ(a.Command("relays " + good), "ok");
  std::string relayed;
  for (auto end = Clock::now() + 10s; Clock::now() < end && relayed.empty();
       std::this_thread::sleep_for(200ms)) {
    std::string line = a.Command("addrs", "addrs");
    if (line.find(good + "/p2p-circuit") != std::string::npos) relayed = line;
  }
  EXPECT_FALSE(relayed.empty()) << "no reservation on the new relay";
  EXPECT_EQ(relay.reservations(), 1u);
}

// An engine with port mapping behind a home router that runs a NAT-PMP and
// UPnP IGD gateway: it maps its listen port, announces the router's
// address, and a member on the public side that knows only that address
// reaches it there directly, with no relay anywhere.
TEST(EnginePortMapping, MappedAddressIsAnnouncedAndReached) {
  DIVI_REQUIRE_NETNS();
  if (!libp2p::nat::testing::Router::Available()) GTEST_SKIP() << "miniupnpd is not installed";
  setenv("DIVI_PROVIDER_SERVERS", "https://127.0.0.1:9", 1);
  libp2p::nat::testing::Router router;
  ASSERT_TRUE(router.Build()) << "router with miniupnpd did not come up";
  const std::string mapped = std::string("/ip4/") + libp2p::nat::testing::kWanIp + "/tcp/4001";

  Node home(router.lan, "home", "10.0.0.2", "10.77.0.1/32", {{"nat_map", true}});
  Node outside(router.pub, "outside", "11.22.33.2", "10.77.0.2/32");
  std::string addrs;
  for (auto end = Clock::now() + 30s; Clock::now() < end && addrs.find(mapped) == std::string::npos;
       std::this_thread::sleep_for(200ms)) {
    addrs = home.Command("addrs", "addrs");
  }
  ASSERT_NE(addrs.find(mapped), std::string::npos) << addrs;
  EXPECT_NE(router.Rules().find("dport 4001"), std::string::npos) << router.Rules();

  // home knows the member but not where it is; the member is told only the
  // address home announced.
  home.Command("add " + outside.id() + " " + outside.vpn() + "/32 -");
  outside.Command("add " + home.id() + " " + home.vpn() + "/32 -");
  outside.Command("peer " + mapped + "/p2p/" + home.id());
  ASSERT_EQ(router.pub.Run({"ping", "-c", "3", "-i", "0.2", "-W", "3", home.vpn()}), 0);
  EXPECT_EQ(outside.Command("state " + home.id(), "state "), "state p2p");
  EXPECT_FALSE(outside.Lines({"successfully create new stream " + home.id(), mapped}).empty());
  EXPECT_TRUE(outside.Lines({"p2p-circuit"}).empty());
  EXPECT_EQ(home.Command("state " + outside.id(), "state "), "state p2p");
}

INSTANTIATE_TEST_SUITE_P(Nat, EngineNatTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Symmetric" : "EndpointIndependent"; });

}  // namespace
}  // namespace divi::core::daemon
