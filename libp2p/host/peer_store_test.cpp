/*
 * Unit tests for the peer store that drive its clock through the injected now function, so expiry
 * is checked at exact instants without sleeping. Each test gets a fresh store and a fresh Ed25519
 * peer id from the fixture. The tests cover address lifetimes, Add versus Set, ageing of connected
 * addresses, handling of the /p2p suffix, public keys, and protocols, metadata and latency.
 */
#include "libp2p/host/peer_store.h"

#include <gtest/gtest.h>

namespace libp2p {
namespace {

using namespace std::chrono_literals;

// Dereferences without a check; only valid literals are passed in.
Multiaddr M(std::string_view s) { return *Multiaddr::FromString(s); }

PeerId NewPeer() { return PeerId::FromPublicKey(PrivateKey::GenerateEd25519()->GetPublic()); }

class PeerStoreTest : public ::testing::Test {
 protected:
  // Starts at 1000s from the clock's epoch; advancing now_ moves the store's clock because the
  // lambda reads it on every call.
  PeerStore::TimePoint now_ = PeerStore::TimePoint(1000s);
  PeerStore store_{[this] { return now_; }};
  PeerId peer_ = NewPeer();
};

TEST_F(PeerStoreTest, AddressesExpireAfterTheirLifetime) {
  store_.AddAddr(peer_, M("/ip4/192.0.2.1/tcp/1"), 10s);
  store_.AddAddr(peer_, M("/ip4/192.0.2.2/tcp/2"), 60s);
  store_.AddAddr(peer_, M("/ip4/192.0.2.3/tcp/3"), kPermanentAddrTtl);
  EXPECT_EQ(store_.Addrs(peer_).size(), 3u);
  // At 1010 the 10s address has expires == now and is pruned; the 60s one lasts until 1060.
  now_ += 10s;
  EXPECT_EQ(store_.Addrs(peer_), (std::vector{M("/ip4/192.0.2.2/tcp/2"), M("/ip4/192.0.2.3/tcp/3")}));
  // kPermanentAddrTtl maps to TimePoint::max(), so the address is still there a year later.
  now_ += std::chrono::hours(24 * 365);
  EXPECT_EQ(store_.Addrs(peer_), (std::vector{M("/ip4/192.0.2.3/tcp/3")}));
}

TEST_F(PeerStoreTest, AddNeverShortensButSetDoes) {
  auto a = M("/ip4/192.0.2.1/tcp/1");
  store_.AddAddr(peer_, a, 100s);
  // An expiry of 1005 is earlier than 1100, so AddAddr keeps 1100.
  store_.AddAddr(peer_, a, 5s);
  now_ += 50s;
  EXPECT_EQ(store_.Addrs(peer_).size(), 1u);
  // At 1050, Set shortens the expiry to 1055, and at 1055 the address is pruned.
  store_.SetAddrs(peer_, std::span<const Multiaddr>(&a, 1), 5s);
  now_ += 5s;
  EXPECT_TRUE(store_.Addrs(peer_).empty());
  store_.AddAddr(peer_, a, 100s);
  // A zero ttl removes the address immediately.
  store_.SetAddrs(peer_, std::span<const Multiaddr>(&a, 1), 0s);
  EXPECT_TRUE(store_.Addrs(peer_).empty());
}

TEST_F(PeerStoreTest, ConnectedAddressesAgeOnlyAfterDisconnect) {
  auto connected = M("/ip4/192.0.2.1/tcp/1");
  auto temp = M("/ip4/192.0.2.2/tcp/2");
  store_.AddAddr(peer_, connected, kConnectedAddrTtl);
  store_.AddAddr(peer_, temp, kTempAddrTtl);
  // Only the entry whose ttl equals kConnectedAddrTtl changes: it now expires 900s after 1000, at
  // 1900, while temp expires at 1120.
  store_.UpdateAddrs(peer_, kConnectedAddrTtl, kRecentlyConnectedAddrTtl);
  now_ += kTempAddrTtl;
  EXPECT_EQ(store_.Addrs(peer_), (std::vector{connected}));
  // At 2020 the recently connected address has passed 1900.
  now_ += kRecentlyConnectedAddrTtl;
  EXPECT_TRUE(store_.Addrs(peer_).empty());
}

TEST_F(PeerStoreTest, PeerIdSuffixIsStrippedOrRejected) {
  auto other = NewPeer();
  // The first address loses its suffix, the second names another peer and is dropped, and the bare
  // /p2p one becomes empty and is skipped.
  store_.AddAddrs(peer_,
                  std::vector{M("/ip4/192.0.2.1/tcp/1/p2p/" + peer_.ToString()),
                              M("/ip4/192.0.2.2/tcp/2/p2p/" + other.ToString()), M("/p2p/" + peer_.ToString())},
                  kAddressTtl);
  EXPECT_EQ(store_.Addrs(peer_), (std::vector{M("/ip4/192.0.2.1/tcp/1")}));
  EXPECT_EQ(store_.PeersWithAddrs(), (std::vector{peer_}));
}

TEST_F(PeerStoreTest, KeysMustMatchThePeer) {
  auto key = PrivateKey::GenerateEd25519()->GetPublic();
  // A freshly generated key cannot match peer_, whose id came from a different key.
  EXPECT_FALSE(store_.AddPubKey(peer_, key).ok());
  auto owner = PeerId::FromPublicKey(key);
  EXPECT_TRUE(store_.AddPubKey(owner, key).ok());
  EXPECT_EQ(store_.PubKey(owner), key);
  // Ed25519 ids inline the key, so it is known before anyone sends it.
  EXPECT_TRUE(store_.PubKey(peer_).has_value());
}

TEST_F(PeerStoreTest, ProtocolsAndMetadata) {
  store_.SetProtocols(peer_, {"/b", "/a", "/b"});
  store_.AddProtocols(peer_, std::vector<std::string>{"/c"});
  store_.RemoveProtocols(peer_, std::vector<std::string>{"/a"});
  EXPECT_EQ(store_.Protocols(peer_), (std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(store_.SupportsProtocols(peer_, std::vector<std::string>{"/c", "/x", "/b"}),
            (std::vector<std::string>{"/c", "/b"}));
  store_.Put(peer_, kAgentVersionKey, "js-libp2p/3");
  EXPECT_EQ(store_.Get(peer_, kAgentVersionKey), std::optional<std::string>("js-libp2p/3"));
  EXPECT_EQ(store_.Get(peer_, "missing"), std::nullopt);
  store_.RecordLatency(peer_, 100ms);
  store_.RecordLatency(peer_, 200ms);
  // 0.1 * 200ms + 0.9 * 100ms.
  EXPECT_EQ(store_.LatencyEwma(peer_), std::chrono::nanoseconds(110ms));
  store_.RemovePeer(peer_);
  // RemovePeer leaves no record, so Protocols returns empty and Peers lists nothing.
  EXPECT_TRUE(store_.Protocols(peer_).empty());
  EXPECT_TRUE(store_.Peers().empty());
}

}  // namespace
}  // namespace libp2p
