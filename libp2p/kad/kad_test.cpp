// The Kademlia DHT between our own hosts on loopback, and its parts: the
// routing table, provider records and the message codec.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "libp2p/host/testing.h"
#include "libp2p/kad/dht.h"
#include "libp2p/kad/discovery.h"
#include "libp2p/kad/providers.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/net/msgio.h"
#include "libp2p/protocols/identify.h"

namespace libp2p::kad {
namespace {

using libp2p::testing::Eventually;
using libp2p::testing::InfoOf;
using libp2p::testing::MakeHost;
using libp2p::testing::RunTest;

// Each call makes a new Ed25519 key, so every call yields a distinct peer id.
PeerId RandomPeer() { return PeerId::FromPublicKey((*PrivateKey::GenerateEd25519()).GetPublic()); }

// This is an exact string match, used on lists of protocol names.
bool Has(const std::vector<std::string>& list, std::string_view x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// The table has a bucket size of 20 and is offered 60 random peers.
TEST(RoutingTable, NearestPeersAreTheXorNearest) {
  PeerId self = RandomPeer();
  RoutingTable table(self, 20);
  std::vector<PeerId> all;
  for (int i = 0; i < 60; i++) {
    all.push_back(RandomPeer());
    table.Add(all.back());
  }
  // Random ids fall mostly into the first buckets, so some were refused
  // once those were full.
  EXPECT_LT(table.size(), all.size());
  // The table never holds its own id, so adding self is refused.
  EXPECT_FALSE(table.Add(self));

  auto target = KadIdOf(RandomPeer());
  auto in_table = table.Peers();
  // The brute-force reference order is every table peer sorted by XOR distance to target. Distinct
  // ids have distinct XOR distances to one target, so this order is unique and can be compared
  // exactly with NearestPeers.
  std::sort(in_table.begin(), in_table.end(), [&](const PeerId& a, const PeerId& b) {
    return Distance(KadIdOf(a), target) < Distance(KadIdOf(b), target);
  });
  // Truncating to at most 10 also covers a table that holds fewer than 10 peers.
  in_table.resize(std::min<size_t>(in_table.size(), 10));
  EXPECT_EQ(table.NearestPeers(target, 10), in_table);
}

// The bucket size is 2, so a third peer in one bucket has no room.
TEST(RoutingTable, FullBucketKeepsItsOldPeers) {
  PeerId self = RandomPeer();
  RoutingTable table(self, 2);
  auto self_id = KadIdOf(self);
  // Three peers of bucket 0 (first bit differs from ours).
  std::vector<PeerId> bucket0;
  // Random ids are drawn until three land in bucket 0, meaning their common prefix with self has
  // length 0.
  while (bucket0.size() < 3) {
    auto p = RandomPeer();
    if (CommonPrefixLength(self_id, KadIdOf(p)) == 0) bucket0.push_back(p);
  }
  EXPECT_TRUE(table.Add(bucket0[0]));
  EXPECT_TRUE(table.Add(bucket0[1]));
  // When a bucket is full, the newcomer is refused and the existing peers are not evicted.
  EXPECT_FALSE(table.Add(bucket0[2]));
  // Re-adding a present peer reports success and takes no new slot.
  EXPECT_TRUE(table.Add(bucket0[1]));  // already there
  table.Remove(bucket0[0]);
  // The removal freed a slot, so the peer that was refused before now fits.
  EXPECT_TRUE(table.Add(bucket0[2]));
  EXPECT_FALSE(table.Contains(bucket0[0]));
}

// Ids here are 256 bits, so two equal ids share a prefix of 256. With 0x80, bit 0 differs and the
// result is 0. With 0x01 in byte 0, seven zero bits match first, giving 7. With 0x10 in byte 3,
// bytes 0–2 give 24 bits plus three leading zero bits, giving 27.
TEST(KadIds, CommonPrefixLength) {
  KadId a{}, b{};
  EXPECT_EQ(CommonPrefixLength(a, b), 256);
  b[0] = 0x80;
  EXPECT_EQ(CommonPrefixLength(a, b), 0);
  b[0] = 0x01;
  EXPECT_EQ(CommonPrefixLength(a, b), 7);
  b[0] = 0;
  b[3] = 0x10;
  EXPECT_EQ(CommonPrefixLength(a, b), 27);
}

TEST(ProviderStore, RecordsExpireAndStayBounded) {
  auto now = std::chrono::steady_clock::now();
  // The TTL is 100s and both size limits are 2. The clock lambda captures now by reference, so
  // advancing now moves the store's time.
  ProviderStore store(std::chrono::seconds(100), 2, 2, [&] { return now; });
  Bytes k1 = Multihash::Sha256(AsBytes("one")).bytes();
  Bytes k2 = Multihash::Sha256(AsBytes("two")).bytes();
  Bytes k3 = Multihash::Sha256(AsBytes("three")).bytes();
  AddrInfo p1{RandomPeer(), {}}, p2{RandomPeer(), {}}, p3{RandomPeer(), {}};
  store.Add(k1, p1);
  now += std::chrono::seconds(10);
  store.Add(k1, p2);
  // p2 was added at +10 and p1 at +0, and the later-expiring record is listed first.
  EXPECT_EQ(store.Get(k1), (std::vector<AddrInfo>{p2, p1}));
  // A third provider of a full key pushes out the one expiring first.
  store.Add(k1, p3);
  // p1 expires at +100, before p2 and p3, so p1 is the one pushed out.
  EXPECT_EQ(store.Get(k1), (std::vector<AddrInfo>{p3, p2}));
  // A third key does not fit while both others are alive.
  store.Add(k2, p1);
  store.Add(k3, p1);
  EXPECT_TRUE(store.Get(k3).empty());
  now += std::chrono::seconds(95);
  // p2 (added at +10) expires at +110; p3 at +110; k2's p1 at +110.
  EXPECT_EQ(store.Get(k1).size(), 2u);
  // At +115, every record of k1 is past its +110 expiry.
  now += std::chrono::seconds(10);
  EXPECT_TRUE(store.Get(k1).empty());
  EXPECT_EQ(store.Collect(), 1u);  // k2's record
  EXPECT_EQ(store.keys(), 0u);
  // With no keys left, k3 fits again.
  store.Add(k3, p1);
  EXPECT_EQ(store.Get(k3).size(), 1u);
}

TEST(KadMessages, RoundTripAndMalformed) {
  Message m;
  m.type = MessageType::kGetProviders;
  m.key = Multihash::Sha256(AsBytes("x")).bytes();
  m.closer.push_back(PeerEntry{AddrInfo{RandomPeer(), {*Multiaddr::FromString("/ip4/198.51.100.1/tcp/4001")}},
                               Connectedness::kConnected});
  m.providers.push_back(PeerEntry{AddrInfo{RandomPeer(), {}}, Connectedness::kNotConnected});
  // The message is encoded and parsed back, so every field checked below has survived both
  // directions.
  auto parsed = ParseMessage(EncodeMessage(m));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->type, m.type);
  EXPECT_EQ(parsed->key, m.key);
  ASSERT_EQ(parsed->closer.size(), 1u);
  EXPECT_EQ(parsed->closer[0].info, m.closer[0].info);
  // The connection state of each entry is carried through the round trip as well as its address
  // info.
  EXPECT_EQ(parsed->closer[0].connection, Connectedness::kConnected);
  ASSERT_EQ(parsed->providers.size(), 1u);
  EXPECT_EQ(parsed->providers[0].info, m.providers[0].info);

  const Bytes garbage = {0xff, 0xff, 0xff, 0x01};
  EXPECT_FALSE(ParseMessage(garbage).ok());
  const Bytes bad_type = {0x08, 0x09};  // type 9
  EXPECT_FALSE(ParseMessage(bad_type).ok());
  // A peer whose id is not a multihash is skipped, not fatal.
  const Bytes bad_peer = {0x08, 0x04, 0x42, 0x03, 0x0a, 0x01, 0x07};
  auto skipped = ParseMessage(bad_peer);
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->closer.empty());
}

TEST(RoutingDiscovery, NamespaceCidIsRawSha256) {
  // CIDv1, raw codec, SHA-256 of the text: what other implementations look up.
  auto key = RoutingDiscovery::NamespaceKey("abc");
  EXPECT_EQ(key, Multihash::Sha256(AsBytes("abc")).bytes());
  EXPECT_EQ(RoutingDiscovery::NamespaceCid("abc"),
            "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu");
}

// Member order matters here. The host is built first because identify and dht take *host.
// Destruction runs in reverse, so the DHT goes before the host.
struct Node {
  Node(asio::any_io_executor ex, DhtOptions options)
      : host(MakeHost(ex)), identify(*host), dht(*host, options) {}
  std::unique_ptr<Host> host;
  IdentifyService identify;
  Dht dht;
};

// Server mode makes each node serve the protocol at once, without waiting for a reachability
// event.
DhtOptions ServerOptions(const std::vector<AddrInfo>& bootstrap = {}) {
  DhtOptions o;
  o.mode = Mode::kServer;
  o.bootstrap_peers = bootstrap;
  return o;
}

// Hosts are closed one at a time, each awaited before the next.
awaitable<void> CloseAll(std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& n : nodes) co_await n->host->Close();
}

// A node answers for its own provider record with its own addresses.
TEST(Dht, ProviderAnswersWithItsOwnAddresses) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    std::vector<std::unique_ptr<Node>> nodes;
    nodes.push_back(std::make_unique<Node>(ex, ServerOptions()));
    // Alone, the record stays with its provider only.
    Bytes key = Multihash::Sha256(AsBytes("kept at home")).bytes();
    // With no peers, Provide reports failure. The lookup below still finds node 0 as the provider,
    // so the record is kept locally anyway.
    EXPECT_FALSE((co_await nodes[0]->dht.Provide(key)).ok());
    nodes.push_back(std::make_unique<Node>(ex, ServerOptions({InfoOf(*nodes[0]->host)})));
    CO_ASSERT_TRUE((co_await nodes[1]->dht.Bootstrap()).ok());
    auto providers = co_await nodes[1]->dht.FindProviders(key, 5);
    CO_ASSERT_TRUE(providers.ok());
    CO_ASSERT_TRUE(providers->size() == 1);
    EXPECT_EQ((*providers)[0].id, nodes[0]->host->id());
    // The answer carries node 0's own listen addresses.
    EXPECT_EQ((*providers)[0].addrs, nodes[0]->host->Addrs());
    co_await CloseAll(nodes);
  });
}

TEST(Dht, BootstrapFindPeerAndProviders) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    std::vector<std::unique_ptr<Node>> nodes;
    // These nodes form a chain: node i is given only node i−1 as its bootstrap peer.
    nodes.push_back(std::make_unique<Node>(ex, ServerOptions()));
    for (int i = 1; i < 8; i++) {
      // Each knows only the node before it.
      nodes.push_back(std::make_unique<Node>(ex, ServerOptions({InfoOf(*nodes[i - 1]->host)})));
    }
    for (int i = 1; i < 8; i++) {
      // Bootstraps run in order, so each node can reach all the nodes before it through its
      // predecessor.
      auto st = co_await nodes[i]->dht.Bootstrap();
      EXPECT_TRUE(st.ok()) << i << ": " << (st.ok() ? "" : st.error().message());
    }
    // The last one learnt of peers beyond its bootstrap peer.
    EXPECT_GT(nodes[7]->dht.routing_table().size(), 1u);

    // The first node's addresses, found from the last one.
    co_await nodes[7]->host->ClosePeer(nodes[0]->host->id());
    auto found = co_await nodes[7]->dht.FindPeer(nodes[0]->host->id());
    CO_ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->id, nodes[0]->host->id());
    EXPECT_EQ(found->addrs, nodes[0]->host->Addrs());

    // A provider record put by one node and found by another.
    Bytes key = Multihash::Sha256(AsBytes("some content")).bytes();
    // Node 2 provides the key and node 6 looks it up, so the record must be found through other
    // nodes in the chain.
    auto provided = co_await nodes[2]->dht.Provide(key);
    CO_ASSERT_TRUE(provided.ok());
    auto providers = co_await nodes[6]->dht.FindProviders(key, 5);
    CO_ASSERT_TRUE(providers.ok());
    CO_ASSERT_TRUE(providers->size() == 1);
    EXPECT_EQ((*providers)[0].id, nodes[2]->host->id());
    EXPECT_EQ((*providers)[0].addrs, nodes[2]->host->Addrs());
    // Nobody provides this one.
    auto none = co_await nodes[6]->dht.FindProviders(Multihash::Sha256(AsBytes("other")).bytes(), 5);
    CO_ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    co_await CloseAll(nodes);
  });
}

TEST(Dht, DiscoveryFindsAdvertisers) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    std::vector<std::unique_ptr<Node>> nodes;
    nodes.push_back(std::make_unique<Node>(ex, ServerOptions()));
    // This is a star layout: nodes 1 to 3 bootstrap only through node 0.
    for (int i = 1; i < 4; i++)
      nodes.push_back(std::make_unique<Node>(ex, ServerOptions({InfoOf(*nodes[0]->host)})));
    for (int i = 1; i < 4; i++) CO_ASSERT_TRUE((co_await nodes[i]->dht.Bootstrap()).ok());
    RoutingDiscovery d1(nodes[1]->dht), d2(nodes[2]->dht), d3(nodes[3]->dht);
    auto ttl = co_await d1.Advertise("divi-net");
    CO_ASSERT_TRUE(ttl.ok());
    // Advertise without a ttl uses the default, which comes back as kMaxTtl.
    EXPECT_EQ(*ttl, RoutingDiscovery::kMaxTtl);
    // Five minutes is under the cap, so it is accepted unchanged.
    CO_ASSERT_TRUE((co_await d2.Advertise("divi-net", std::chrono::minutes(5))).ok());
    auto peers = co_await d3.FindPeers("divi-net");
    CO_ASSERT_TRUE(peers.ok());
    std::vector<PeerId> ids;
    for (const auto& p : *peers) ids.push_back(p.id);
    // Both lists are sorted, so the comparison does not depend on the order FindPeers returns.
    std::sort(ids.begin(), ids.end());
    std::vector<PeerId> want{nodes[1]->host->id(), nodes[2]->host->id()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    co_await CloseAll(nodes);
  });
}

TEST(Dht, ClientUntilReachableThenServes) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = std::make_unique<Node>(ex, ServerOptions());
    DhtOptions auto_options;
    auto_options.bootstrap_peers = {InfoOf(*server->host)};
    // The mode is left at its default, kAuto, so this node starts as a client.
    auto client = std::make_unique<Node>(ex, auto_options);
    EXPECT_FALSE(client->dht.IsServer());
    EXPECT_FALSE(Has(client->host->Protocols(), kProtocol));
    // A client still asks.
    CO_ASSERT_TRUE((co_await client->dht.Bootstrap()).ok());
    EXPECT_TRUE(client->dht.routing_table().Contains(server->host->id()));
    // but is not taken into the server's table.
    EXPECT_FALSE(server->dht.routing_table().Contains(client->host->id()));
    // and does not answer.
    auto refused = co_await server->host->NewStream(client->host->id(), std::string(kProtocol));
    EXPECT_FALSE(refused.ok());

    // AutoNAT says we are reachable: serve, announce, get taken in.
    client->host->event_bus().Emit(EvtLocalReachabilityChanged{Reachability::kPublic});
    // Eventually polls because the switch of mode happens asynchronously.
    EXPECT_TRUE(co_await Eventually([&] { return client->dht.IsServer(); }));
    EXPECT_TRUE(Has(client->host->Protocols(), kProtocol));
    // The server must first learn that the client speaks the protocol. Only after that is the
    // client expected in the server's table.
    EXPECT_TRUE(co_await Eventually(
        [&] { return Has(server->host->peer_store().Protocols(client->host->id()), kProtocol); }));
    EXPECT_TRUE(
        co_await Eventually([&] { return server->dht.routing_table().Contains(client->host->id()); }));

    client->host->event_bus().Emit(EvtLocalReachabilityChanged{Reachability::kPrivate});
    EXPECT_TRUE(co_await Eventually([&] { return !client->dht.IsServer(); }));
    // Going private withdraws the protocol, and the server then drops the client from its table.
    EXPECT_TRUE(
        co_await Eventually([&] { return !server->dht.routing_table().Contains(client->host->id()); }));
    co_await client->host->Close();
    co_await server->host->Close();
  });
}

// Sends raw bytes as one message on a new DHT stream; returns the answer
// (or the error the stream ended with).
awaitable<divi::Result<Message>> RawExchange(Host& from, const PeerId& to, BytesView payload) {
  auto stream = co_await from.NewStream(to, std::string(kProtocol));
  if (!stream) co_return stream.error();
  auto w = co_await WriteMessage(**stream, payload);
  if (!w.ok()) co_return w.error();
  MessageReader reader(**stream, kMaxMessage);
  auto raw = co_await reader.Read();
  if (!raw) co_return raw.error();
  auto m = ParseMessage(*raw);
  co_await (*stream)->Close();
  co_return m;
}

TEST(Dht, ServerChecksWhatPeersSend) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    auto server = std::make_unique<Node>(ex, ServerOptions());
    auto asker = std::make_unique<Node>(ex, ServerOptions());
    CO_ASSERT_TRUE(co_await asker->host->Connect(InfoOf(*server->host)));
    Bytes key = Multihash::Sha256(AsBytes("k")).bytes();

    // A provider record naming someone else is ignored; one naming the
    // sender is kept.
    Message add;
    add.type = MessageType::kAddProvider;
    add.key = key;
    AddrInfo someone{RandomPeer(), {*Multiaddr::FromString("/ip4/198.51.100.9/tcp/1")}};
    add.providers.push_back(PeerEntry{someone, Connectedness::kNotConnected});
    add.providers.push_back(
        PeerEntry{AddrInfo{asker->host->id(), asker->host->Addrs()}, Connectedness::kConnected});
    {
      auto stream = co_await asker->host->NewStream(server->host->id(), std::string(kProtocol));
      CO_ASSERT_TRUE(stream.ok());
      CO_ASSERT_TRUE((co_await WriteMessage(**stream, EncodeMessage(add))).ok());
      // No reply is read, so the server may not have handled the message yet. The Eventually below
      // waits for that.
      co_await (*stream)->Close();
    }
    EXPECT_TRUE(co_await Eventually([&] { return !server->dht.LocalProviders(key).empty(); }));
    auto stored = server->dht.LocalProviders(key);
    // Only the entry naming the sender is stored; the one naming someone else is left out.
    CO_ASSERT_TRUE(stored.size() == 1);
    EXPECT_EQ(stored[0].id, asker->host->id());

    struct Case {
      const char* name;
      Bytes payload;
      bool answered;
    };
    Message ping;
    ping.type = MessageType::kPing;
    Message put;
    put.type = MessageType::kPutValue;
    put.key = key;
    Message bad_key;
    bad_key.type = MessageType::kGetProviders;
    bad_key.key = Bytes{0x01, 0x02};
    // Here answered == false means the exchange yields an error instead of a parsed reply.
    const Case cases[] = {
        {"ping", EncodeMessage(ping), true},
        {"garbage", Bytes{0xff, 0xff, 0xff, 0x01}, false},
        {"values are not stored", EncodeMessage(put), false},
        {"provider key that is no multihash", EncodeMessage(bad_key), false},
    };
    for (const auto& c : cases) {
      auto r = co_await RawExchange(*asker->host, server->host->id(), c.payload);
      EXPECT_EQ(r.ok(), c.answered) << c.name;
    }
    // Still serving after all that.
    auto providers = co_await asker->dht.FindProviders(key, 5);
    CO_ASSERT_TRUE(providers.ok());
    EXPECT_EQ(providers->size(), 1u);
    co_await asker->host->Close();
    co_await server->host->Close();
  });
}

TEST(Dht, InboundStreamsPerPeerAreBounded) {
  RunTest([](asio::any_io_executor ex) -> awaitable<void> {
    DhtOptions options = ServerOptions();
    // Only two inbound streams are allowed from any one peer.
    options.max_inbound_streams_per_peer = 2;
    auto server = std::make_unique<Node>(ex, options);
    auto asker = std::make_unique<Node>(ex, ServerOptions());
    CO_ASSERT_TRUE(co_await asker->host->Connect(InfoOf(*server->host)));
    // Two idle streams hold both slots; a third is reset at once.
    std::vector<std::shared_ptr<Stream>> held;
    for (int i = 0; i < 2; i++) {
      auto s = co_await asker->host->NewStream(server->host->id(), std::string(kProtocol));
      CO_ASSERT_TRUE(s.ok());
      held.push_back(*s);
    }
    Message ping;
    ping.type = MessageType::kPing;
    auto third = co_await RawExchange(*asker->host, server->host->id(), EncodeMessage(ping));
    EXPECT_FALSE(third.ok());
    // Ending one frees its slot.
    co_await held[0]->Close();
    held.erase(held.begin());
    bool answered = false;
    // The slot frees asynchronously after the close. Retrying up to 50 × 20ms, about 1s, allows
    // for that.
    for (int i = 0; i < 50 && !answered; i++) {
      answered = (co_await RawExchange(*asker->host, server->host->id(), EncodeMessage(ping))).ok();
      if (!answered) co_await libp2p::testing::Sleep(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(answered);
    // The remaining held stream is reset before the hosts close.
    for (auto& s : held) s->Reset();
    co_await asker->host->Close();
    co_await server->host->Close();
  });
}

}  // namespace
}  // namespace libp2p::kad
