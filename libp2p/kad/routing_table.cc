/*
 * Places peers in the Kademlia keyspace by the SHA-256 of their id bytes and files them in buckets
 * indexed by the common prefix length with the owner's key. Add, Remove and Contains compute that
 * index and touch only one bucket. NearestPeers and Peers scan every bucket. Each entry caches its
 * KadId, so sorting by distance does not hash again.
 */
#include "libp2p/kad/routing_table.h"

#include <algorithm>

#include <openssl/sha.h>

namespace libp2p::kad {

KadId KadIdOf(BytesView key) {
  KadId out;
  SHA256(key.data(), key.size(), out.data());
  return out;
}

int CommonPrefixLength(const KadId& a, const KadId& b) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t x = a[i] ^ b[i];
    // x is promoted to a 32-bit unsigned int, so clz counts 24 leading zeros beyond the byte's own
    // bits. For example, 0x10 in the first byte gives 27 - 24 = 3 shared bits.
    if (x != 0) return static_cast<int>(i * 8) + __builtin_clz(x) - 24;
  }
  return 256;
}

KadId Distance(const KadId& a, const KadId& b) {
  KadId out;
  for (size_t i = 0; i < a.size(); i++) out[i] = a[i] ^ b[i];
  return out;
}

RoutingTable::RoutingTable(PeerId self, size_t bucket_size)
    : self_(std::move(self)), self_id_(KadIdOf(self_)), bucket_size_(bucket_size) {}

bool RoutingTable::Add(const PeerId& peer) {
  if (peer == self_ || peer.empty()) return false;
  auto id = KadIdOf(peer);
  auto& bucket = buckets_[CommonPrefixLength(self_id_, id)];
  for (const auto& e : bucket) {
    if (e.peer == peer) return true;
  }
  if (bucket.size() >= bucket_size_) return false;
  bucket.push_back(Entry{peer, id});
  return true;
}

void RoutingTable::Remove(const PeerId& peer) {
  auto id = KadIdOf(peer);
  std::erase_if(buckets_[CommonPrefixLength(self_id_, id)], [&](const Entry& e) { return e.peer == peer; });
}

bool RoutingTable::Contains(const PeerId& peer) const {
  for (const auto& e : buckets_[CommonPrefixLength(self_id_, KadIdOf(peer))]) {
    if (e.peer == peer) return true;
  }
  return false;
}

std::vector<PeerId> RoutingTable::NearestPeers(const KadId& target, size_t count) const {
  std::vector<std::pair<KadId, const PeerId*>> all;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) all.emplace_back(Distance(e.id, target), &e.peer);
  }
  size_t n = std::min(count, all.size());
  // Arrays compare lexicographically, which for XOR distances is big-endian numeric order. Only
  // the first n are sorted; the rest stay in no particular order.
  std::partial_sort(all.begin(), all.begin() + n, all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerId> out;
  for (size_t i = 0; i < n; i++) out.push_back(*all[i].second);
  return out;
}

std::vector<PeerId> RoutingTable::Peers() const {
  std::vector<PeerId> out;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) out.push_back(e.peer);
  }
  return out;
}

size_t RoutingTable::size() const {
  size_t n = 0;
  for (const auto& bucket : buckets_) n += bucket.size();
  return n;
}

}  // namespace libp2p::kad
