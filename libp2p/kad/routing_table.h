// The Kademlia routing table: peers in buckets by the length of the prefix
// their key shares with ours, keys being SHA-256 of the peer id's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::kad {

using KadId = std::array<uint8_t, 32>;

// SHA-256 of the key: where a key or peer sits in the keyspace.
KadId KadIdOf(BytesView key);
inline KadId KadIdOf(const PeerId& peer) { return KadIdOf(peer.bytes()); }
// Leading bits that a and b share (256 when equal).
int CommonPrefixLength(const KadId& a, const KadId& b);
// a XOR b, compared as big-endian numbers.
KadId Distance(const KadId& a, const KadId& b);

class RoutingTable {
 public:
  RoutingTable(PeerId self, size_t bucket_size = 20);

  // Adds the peer unless its bucket is full (older peers are kept: they
  // have proved to stay). True when the peer is in the table afterwards.
  bool Add(const PeerId& peer);
  void Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;
  // Up to count peers nearest to target, nearest first.
  std::vector<PeerId> NearestPeers(const KadId& target, size_t count) const;
  std::vector<PeerId> Peers() const;
  size_t size() const;
  size_t bucket_size() const { return bucket_size_; }

 private:
  struct Entry {
    PeerId peer;
    KadId id;
  };
  PeerId self_;
  KadId self_id_;
  size_t bucket_size_;
  std::array<std::vector<Entry>, 257> buckets_;
};

}  // namespace libp2p::kad
