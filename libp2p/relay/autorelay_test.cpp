// Automatic relaying between our own hosts on loopback.
#include <gtest/gtest.h>

#include "libp2p/host/testing.h"
#include "libp2p/relay/autorelay.h"
#include "libp2p/relay/service.h"

namespace libp2p {
namespace {

using testing::Eventually;
using testing::InfoOf;
using testing::MakeHost;
using testing::RunTest;

// Counts the entries IsRelay accepts, which tells relayed from direct advertisements.
size_t CountRelayed(const std::vector<Multiaddr>& addrs) {
  return std::count_if(addrs.begin(), addrs.end(), [](const Multiaddr& a) { return IsRelay(a); });
}

TEST(StaticRelaySource, HandsOutTheFirstN) {
  // A 32-byte seed filled with i gives the same peer ID for the same i and distinct IDs for
  // distinct i.
  auto id = [](int i) {
    auto key = PrivateKey::FromEd25519Seed(Bytes(32, static_cast<uint8_t>(i)));
    return PeerId::FromPublicKey(key->GetPublic());
  };
  StaticRelaySource source({{id(1), {}}, {id(2), {}}, {id(3), {}}});
  auto fn = source.Source();
  // fn(n) returns at most n entries in list order: asked for 2 it gives the first two of three,
  // asked for 10 it gives all three.
  EXPECT_EQ(fn(2).size(), 2u);
  EXPECT_EQ(fn(2)[0].id, id(1));
  EXPECT_EQ(fn(10).size(), 3u);
  // Set replaces the list behind the function fetched earlier, so fn sees the single new entry
  // without being fetched again.
  source.Set({{id(4), {}}});
  ASSERT_EQ(fn(2).size(), 1u);
  EXPECT_EQ(fn(2)[0].id, id(4));
}

// A relay, and a node that relays automatically through the relays its
// source names (at first the one relay).
struct Relaying {
  // Members start in declaration order: state must exist before node, whose address factory reads
  // it, and client before autorelay, which uses it.
  Relaying(asio::any_io_executor ex, AutoRelayOptions ar)
      : relay(MakeHost(ex)),
        service(*relay),
        state(std::make_shared<RelayAddrsState>()),
        node(MakeHost(ex, WithFactory(*state))),
        client(*node),
        source({InfoOf(*relay)}),
        autorelay(*node, client, state, WithSource(std::move(ar), source)) {}

  // The node's advertised addresses come from the shared state that AutoRelay fills, which is how
  // relayed addresses reach node->Addrs().
  static HostOptions WithFactory(RelayAddrsState& state) {
    HostOptions options;
    options.addrs_factory = state.Factory();
    return options;
  }
  // Overrides any peer_source the caller set with the static list.
  static AutoRelayOptions WithSource(AutoRelayOptions ar, StaticRelaySource& source) {
    ar.peer_source = source.Source();
    return ar;
  }

  std::unique_ptr<Host> relay;
  RelayService service;
  std::shared_ptr<RelayAddrsState> state;
  std::unique_ptr<Host> node;
  RelayClient client;
  StaticRelaySource source;
  AutoRelay autorelay;
};

TEST(AutoRelay, AdvertisesRelayedAddressesUnlessPublic) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    AutoRelayOptions ar;
    // A short boot delay lets the first reservation happen soon after Start.
    ar.boot_delay = std::chrono::milliseconds(10);
    Relaying s(ex, ar);
    // Plain references: clang 14 cannot capture structured bindings.
    auto& relay = s.relay;
    auto& service = s.service;
    auto& node = s.node;
    auto& source = s.source;
    auto& autorelay = s.autorelay;
    std::vector<EvtLocalAddressesUpdated> updates;
    auto sub = node->event_bus().Subscribe<EvtLocalAddressesUpdated>(
        [&](const EvtLocalAddressesUpdated& e) { updates.push_back(e); });
    autorelay.Start();

    // Reachability unknown: relayed addresses are advertised.
    CO_ASSERT_TRUE(co_await Eventually([&] { return CountRelayed(node->Addrs()) > 0; }));
    EXPECT_EQ(service.reservations(), 1u);
    EXPECT_EQ(autorelay.Relays(), std::vector<PeerId>{relay->id()});
    EXPECT_TRUE(
        std::any_of(updates.begin(), updates.end(), [](const auto& e) { return CountRelayed(e.added) > 0; }));
    // Each relayed address must contain this relay's ID followed by p2p-circuit.
    for (const auto& a : node->Addrs()) {
      if (!IsRelay(a)) continue;
      EXPECT_NE(a.ToString().find("/p2p/" + relay->id().ToString() + "/p2p-circuit"), std::string::npos);
    }

    // Public: only direct addresses. Private again: relayed ones return.
    node->event_bus().Emit(EvtLocalReachabilityChanged{Reachability::kPublic});
    CO_ASSERT_TRUE(co_await Eventually([&] { return CountRelayed(node->Addrs()) == 0; }));
    // Direct addresses must remain when relayed ones are withdrawn.
    EXPECT_GT(node->Addrs().size(), 0u);
    node->event_bus().Emit(EvtLocalReachabilityChanged{Reachability::kPrivate});
    CO_ASSERT_TRUE(co_await Eventually([&] { return CountRelayed(node->Addrs()) > 0; }));

    // The relay list replaced by an empty one: nothing relayed is left.
    source.Set({});
    // Poke makes AutoRelay re-read the source now instead of at its next poll.
    autorelay.Poke();
    CO_ASSERT_TRUE(co_await Eventually([&] { return CountRelayed(node->Addrs()) == 0; }));
    EXPECT_TRUE(autorelay.Relays().empty());

    // Both hosts are closed before s is destroyed, since the client and services must outlive
    // Close.
    co_await node->Close();
    co_await relay->Close();
  });
}

TEST(AutoRelay, WaitsForEnoughCandidates) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    AutoRelayOptions ar;
    ar.boot_delay = std::chrono::milliseconds(0);
    // With only one relay in the source, two required candidates means no reservation may happen
    // yet.
    ar.min_candidates = 2;
    // A short poll interval lets the second relay be picked up soon after Set.
    ar.poll_interval = std::chrono::milliseconds(20);
    Relaying s(ex, ar);
    // Plain references: clang 14 cannot capture structured bindings.
    auto& relay = s.relay;
    auto& service = s.service;
    auto& node = s.node;
    auto& source = s.source;
    auto& autorelay = s.autorelay;
    autorelay.Start();
    // 200 ms covers about ten polls, long enough for a reservation to appear if one were allowed.
    co_await testing::Sleep(std::chrono::milliseconds(200));
    EXPECT_EQ(service.reservations(), 0u);
    EXPECT_EQ(CountRelayed(node->Addrs()), 0u);
    // A second relay makes two candidates.
    auto relay2 = MakeHost(ex);
    RelayService service2(*relay2);
    source.Set({InfoOf(*relay), InfoOf(*relay2)});
    // Once two candidates exist, both relays are reserved, each exactly once.
    CO_ASSERT_TRUE(co_await Eventually([&] { return autorelay.Relays().size() == 2; }));
    EXPECT_EQ(service.reservations(), 1u);
    EXPECT_EQ(service2.reservations(), 1u);
    co_await node->Close();
    co_await relay->Close();
    co_await relay2->Close();
  });
}

}  // namespace
}  // namespace libp2p
