// identify, ping and perf between our own hosts on loopback.
#include <algorithm>

#include <gtest/gtest.h>

#include "libp2p/host/testing.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/perf.h"
#include "libp2p/protocols/ping.h"

namespace libp2p {
namespace {

using testing::Eventually;
using testing::InfoOf;
using testing::MakeHost;
using testing::RunTest;

// A host with the standard services, as an application would assemble it.
struct Node {
  // Members are built in declaration order, so the host exists before the services register their
  // handlers on it. They are destroyed in reverse, so the services remove their handlers before
  // the host goes.
  explicit Node(asio::any_io_executor ex, HostOptions options = {})
      : host(MakeHost(ex, std::move(options))), identify(*host), ping(*host), perf(*host) {}
  std::unique_ptr<Host> host;
  IdentifyService identify;
  PingService ping;
  PerfService perf;
};

bool Contains(const std::vector<std::string>& list, std::string_view x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

TEST(Identify, FillsThePeerStoreBothWays) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    HostOptions options;
    // With this set to 1, the test expects a single identify exchange to put a's observed address
    // into its advertised addresses.
    options.observed_addr_activation = 1;
    options.user_agent = "agent-a";
    Node a(ex, options);
    // Node takes the options by value, so this change reaches only b.
    options.user_agent = "agent-b";
    Node b(ex, options);
    std::vector<EvtIdentifyCompleted> seen_by_a;
    // The subscription lives until the end of the test body, so every event during the test is
    // collected.
    auto sub = a.host->event_bus().Subscribe<EvtIdentifyCompleted>(
        [&](const EvtIdentifyCompleted& e) { seen_by_a.push_back(e); });

    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    auto conn = a.host->BestConnection(b.host->id());
    auto got = co_await a.identify.IdentifyWait(conn);
    CO_ASSERT_TRUE(got.ok());
    // After IdentifyWait, exactly one completion event must have been published for the one
    // connection.
    CO_ASSERT_TRUE(seen_by_a.size() == 1);
    EXPECT_EQ(seen_by_a[0].peer, b.host->id());
    // What a learnt of b.
    auto& store_a = a.host->peer_store();
    EXPECT_TRUE(Contains(store_a.Protocols(b.host->id()), kPingProtocol));
    EXPECT_TRUE(Contains(store_a.Protocols(b.host->id()), kPerfProtocol));
    EXPECT_EQ(store_a.Get(b.host->id(), kAgentVersionKey), std::optional<std::string>("agent-b"));
    EXPECT_EQ(store_a.PubKey(b.host->id()), b.host->identity().GetPublic());
    EXPECT_EQ(store_a.Addrs(b.host->id()), b.host->Addrs());
    // b reported the address it sees a's connection come from, which is a's
    // outbound socket.
    CO_ASSERT_TRUE(got->observed_addr.has_value());
    // On loopback no translation happens, so the observed address is exactly a's local socket
    // address.
    EXPECT_EQ(*got->observed_addr, conn->local_addr());
    auto observed = a.host->ObservedAddrs();
    CO_ASSERT_TRUE(observed.size() == 1);
    EXPECT_EQ(observed[0].first, conn->local_addr());
    auto advertised = a.host->Addrs();
    EXPECT_NE(std::find(advertised.begin(), advertised.end(), conn->local_addr()), advertised.end());

    // And b learnt the same of a, over the same connection.
    auto& store_b = b.host->peer_store();
    // b runs its own identify of a at the same time, so this is polled rather than expected at
    // once.
    EXPECT_TRUE(co_await Eventually([&] { return Contains(store_b.Protocols(a.host->id()), kPingProtocol); }));
    EXPECT_EQ(store_b.Get(a.host->id(), kAgentVersionKey), std::optional<std::string>("agent-a"));
    EXPECT_TRUE(co_await Eventually([&] { return !b.host->ObservedAddrs().empty(); }));
    EXPECT_EQ(b.host->ObservedAddrs()[0].first, conn->remote_addr());
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

TEST(Identify, PushesNewProtocolsToConnectedPeers) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex);
    Node b(ex);
    std::vector<std::string> added_seen;
    auto sub = a.host->event_bus().Subscribe<EvtPeerProtocolsUpdated>([&](const EvtPeerProtocolsUpdated& e) {
      added_seen.insert(added_seen.end(), e.added.begin(), e.added.end());
    });
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    CO_ASSERT_TRUE((co_await a.identify.IdentifyWait(a.host->BestConnection(b.host->id()))).ok());
    EXPECT_TRUE(co_await Eventually(
        [&] { return Contains(b.host->peer_store().Protocols(a.host->id()), kIdentifyPushProtocol); }));

    // Adding a handler on b after identify must reach a without a new connection, through an
    // identify push.
    b.host->SetStreamHandler("/test/late/1.0.0", [](std::shared_ptr<Stream> s) -> awaitable<void> { co_return; });
    EXPECT_TRUE(co_await Eventually(
        [&] { return Contains(a.host->peer_store().Protocols(b.host->id()), "/test/late/1.0.0"); }));
    EXPECT_TRUE(Contains(added_seen, "/test/late/1.0.0"));
    // Removing the handler is pushed as well, and the protocol disappears from a's peer store.
    b.host->RemoveStreamHandler("/test/late/1.0.0");
    EXPECT_TRUE(co_await Eventually(
        [&] { return !Contains(a.host->peer_store().Protocols(b.host->id()), "/test/late/1.0.0"); }));
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

TEST(Ping, MeasuresRoundTripsAndRecordsThem) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex);
    Node b(ex);
    // Only the addresses are stored; no connection exists yet.
    a.host->peer_store().AddAddrs(b.host->id(), b.host->Addrs(), kAddressTtl);
    auto rtts = co_await Ping(*a.host, b.host->id(), 5);  // dials on its own
    CO_ASSERT_TRUE(rtts.ok());
    EXPECT_EQ(rtts->size(), 5u);
    for (auto rtt : *rtts) {
      EXPECT_GT(rtt, Clock::duration::zero());
      EXPECT_LT(rtt, std::chrono::seconds(5));
    }
    // Each recorded round trip feeds the latency average, which therefore has a value.
    EXPECT_TRUE(a.host->peer_store().LatencyEwma(b.host->id()).has_value());
    // Without the service there is nothing to ping.
    b.host->RemoveStreamHandler(kPingProtocol);
    auto refused = co_await Ping(*a.host, b.host->id());
    EXPECT_FALSE(refused.ok());
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

TEST(Perf, TransfersExactlyTheBytesAskedFor) {
  struct Case {
    uint64_t upload, download;
  };
  // Covers nothing in either direction, one byte each way, a tiny download after a large upload,
  // and megabytes that span many 64 KiB chunks.
  const std::vector<Case> cases = {{0, 0}, {1, 0}, {0, 1}, {100000, 3}, {5 << 20, 7 << 20}};
  RunTest([&](asio::any_io_executor ex) -> awaitable<void> {
    Node a(ex);
    Node b(ex);
    CO_ASSERT_TRUE(co_await a.host->Connect(InfoOf(*b.host)));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.upload) + "/" + std::to_string(c.download));
      // All the runs reuse the one connection made above; each run opens a new stream.
      auto r = co_await RunPerf(*a.host, b.host->id(), c.upload, c.download);
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->uploaded, c.upload);
      EXPECT_EQ(r->downloaded, c.download);
    }
    co_await a.host->Close();
    co_await b.host->Close();
  });
}

}  // namespace
}  // namespace libp2p
