/*
 * Keeps per-peer records in one hash map guarded by one mutex: addresses with a lifetime, an
 * optional public key, a sorted protocol list, a smoothed round-trip time and string metadata. All
 * reads and writes of the map happen under mu_. Expired addresses are dropped lazily: each method
 * that writes or reads addresses calls Prune on the record it touches while holding the lock. That
 * is why peers_ is mutable and const readers can erase entries. Setters such as AddAddrs and Put
 * create a record on first use through operator[].
 */
#include "libp2p/host/peer_store.h"

#include <algorithm>

namespace libp2p {
namespace {

// Lifetimes beyond this never end: adding them to a time point would
// overflow the clock.
constexpr std::chrono::seconds kForever{std::chrono::hours(24 * 365 * 100)};

// The address without a trailing /p2p/<id>; nullopt when that id is not peer.
std::optional<Multiaddr> OwnAddr(const PeerId& peer, const Multiaddr& addr) {
  // An address with no peer-id suffix is kept as given; one whose suffix does not parse as a peer
  // id, or names a different peer, is rejected with nullopt.
  auto split = addr.SplitPeerId();
  if (!split) return addr;
  auto id = PeerId::FromString(split->second);
  if (!id || !(*id == peer)) return std::nullopt;
  // For a bare "/p2p/<own id>" the prefix is empty, and callers then skip it.
  return split->first;
}

}  // namespace

PeerStore::PeerStore(NowFunction now) : now_(std::move(now)) {}

// Lifetimes at or above kForever, which include kConnectedAddrTtl and kPermanentAddrTtl, map to
// TimePoint::max(), so Prune never reaches their cutoff.
PeerStore::TimePoint PeerStore::ExpiryOf(std::chrono::seconds ttl) const {
  if (ttl >= kForever) return TimePoint::max();
  return Now() + ttl;
}

void PeerStore::Prune(Record& record) const {
  auto now = Now();
  // An entry that expires exactly now is dropped: added at t=1000 with 10s, it expires at 1010 and
  // is gone when Now() returns 1010. erase_if keeps the survivors in insertion order.
  std::erase_if(record.addrs, [now](const AddrEntry& e) { return e.expires <= now; });
}

void PeerStore::AddAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, std::chrono::seconds ttl) {
  // A non-positive lifetime adds nothing, and because it returns before the lock it creates no
  // record.
  if (ttl <= std::chrono::seconds::zero()) return;
  auto expires = ExpiryOf(ttl);
  std::lock_guard lock(mu_);
  auto& record = peers_[peer];
  // Pruning first means an address whose old entry expired is appended again at the end as a new
  // entry, rather than having its stale entry extended in place.
  Prune(record);
  for (const auto& raw : addrs) {
    auto addr = OwnAddr(peer, raw);
    if (!addr || addr->empty()) continue;
    auto it = std::find_if(record.addrs.begin(), record.addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == *addr; });
    if (it == record.addrs.end()) {
      record.addrs.push_back({*addr, ttl, expires});
    } else if (expires > it->expires) {
      it->expires = expires;
      it->ttl = ttl;
    }
  }
}

void PeerStore::SetAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, std::chrono::seconds ttl) {
  // The expiry is computed even for a non-positive ttl, but it is only used when ttl is positive.
  auto expires = ExpiryOf(ttl);
  std::lock_guard lock(mu_);
  // Unlike AddAddrs, a zero ttl still goes through operator[], so an unknown peer gets an empty
  // record.
  auto& record = peers_[peer];
  for (const auto& raw : addrs) {
    auto addr = OwnAddr(peer, raw);
    if (!addr || addr->empty()) continue;
    auto it = std::find_if(record.addrs.begin(), record.addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == *addr; });
    // A ttl of zero or less deletes the matching entry; otherwise ttl and expiry are overwritten
    // even when the result is shorter.
    if (ttl <= std::chrono::seconds::zero()) {
      if (it != record.addrs.end()) record.addrs.erase(it);
    } else if (it == record.addrs.end()) {
      record.addrs.push_back({*addr, ttl, expires});
    } else {
      it->ttl = ttl;
      it->expires = expires;
    }
  }
  // This also drops any other expired addresses of the record.
  Prune(record);
}

void PeerStore::UpdateAddrs(const PeerId& peer, std::chrono::seconds old_ttl, std::chrono::seconds new_ttl) {
  // A zero new_ttl gives expires == now, so the Prune below removes those addresses at once.
  auto expires = ExpiryOf(new_ttl);
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (auto& e : it->second.addrs) {
    // Matching is on the stored ttl value, which is the ttl of the last call that set or extended
    // the entry.
    if (e.ttl != old_ttl) continue;
    e.ttl = new_ttl;
    e.expires = expires;
  }
  Prune(it->second);
}

void PeerStore::ClearAddrs(const PeerId& peer) {
  std::lock_guard lock(mu_);
  // Only addresses are cleared; key, protocols, latency and metadata stay, and the peer still
  // appears in Peers().
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.addrs.clear();
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  // Pruning changes peers_ from a const method, which its mutable declaration allows.
  Prune(it->second);
  for (const auto& e : it->second.addrs) out.push_back(e.addr);
  return out;
}

// The lock is taken inside Addrs; PeerInfo holds none itself.
AddrInfo PeerStore::PeerInfo(const PeerId& peer) const { return AddrInfo{peer, Addrs(peer)}; }

std::vector<PeerId> PeerStore::PeersWithAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (auto& [id, record] : peers_) {
    // A peer whose addresses have all expired stays in the map with its other data but is left out
    // of the result.
    Prune(record);
    if (!record.addrs.empty()) out.push_back(id);
  }
  return out;
}

divi::Status PeerStore::AddPubKey(const PeerId& peer, const PublicKey& key) {
  // Checked before locking; on a mismatch any stored key stays untouched.
  if (!peer.MatchesPublicKey(key)) {
    return divi::Errorf("public key does not match peer id {}", peer.ToString());
  }
  std::lock_guard lock(mu_);
  // A matching key overwrites any earlier one.
  peers_[peer].key = key;
  return {};
}

std::optional<PublicKey> PeerStore::PubKey(const PeerId& peer) const {
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    // The lock covers only the map lookup; extracting a key from the id needs no store state.
    if (it != peers_.end() && it->second.key) return it->second.key;
  }
  // Used whenever nothing is stored, including for peers with no record; when the id does not
  // inline a key the result is nullopt.
  auto key = peer.ExtractPublicKey();
  if (!key) return std::nullopt;
  return *key;
}

void PeerStore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  // Sorting and removing duplicates keeps the list sorted and unique, which the lower_bound
  // insertion in AddProtocols and the binary_search in SupportsProtocols rely on; {"/b", "/a",
  // "/b"} becomes {"/a", "/b"}.
  std::sort(protocols.begin(), protocols.end());
  protocols.erase(std::unique(protocols.begin(), protocols.end()), protocols.end());
  std::lock_guard lock(mu_);
  peers_[peer].protocols = std::move(protocols);
}

void PeerStore::AddProtocols(const PeerId& peer, std::span<const std::string> protocols) {
  std::lock_guard lock(mu_);
  auto& list = peers_[peer].protocols;
  for (const auto& p : protocols) {
    // Inserting at the lower_bound position keeps the order; an equal element already there is a
    // duplicate and is skipped.
    auto it = std::lower_bound(list.begin(), list.end(), p);
    if (it == list.end() || *it != p) list.insert(it, p);
  }
}

void PeerStore::RemoveProtocols(const PeerId& peer, std::span<const std::string> protocols) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& list = it->second.protocols;
  // Each stored protocol is searched linearly in the removal list; erase_if keeps the remaining
  // entries in sorted order.
  std::erase_if(list, [&](const std::string& p) {
    return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
  });
}

std::vector<std::string> PeerStore::Protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  return it->second.protocols;
}

std::vector<std::string> PeerStore::SupportsProtocols(const PeerId& peer,
                                                      std::span<const std::string> wanted) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  const auto& list = it->second.protocols;
  for (const auto& p : wanted) {
    // The output follows wanted's order and repeats any duplicates in wanted.
    if (std::binary_search(list.begin(), list.end(), p)) out.push_back(p);
  }
  return out;
}

void PeerStore::RecordLatency(const PeerId& peer, std::chrono::nanoseconds rtt) {
  // Same smoothing as the other implementations: new = 0.1 * sample + 0.9 * old.
  std::lock_guard lock(mu_);
  auto& latency = peers_[peer].latency;
  // The first sample is taken as it is.
  if (!latency) {
    latency = rtt;
  } else {
    // With 100ms and then 200ms: 0.1 * 200 + 0.9 * 100 = 110ms; the cast truncates fractional
    // nanoseconds.
    latency = std::chrono::nanoseconds(static_cast<int64_t>(0.1 * rtt.count() + 0.9 * latency->count()));
  }
}

std::optional<std::chrono::nanoseconds> PeerStore::LatencyEwma(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second.latency;
}

void PeerStore::Put(const PeerId& peer, std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  // Replaces any existing value for the key.
  peers_[peer].metadata.insert_or_assign(std::string(key), std::move(value));
}

std::optional<std::string> PeerStore::Get(const PeerId& peer, std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  // The std::less<> comparator lets find take the string_view without building a std::string.
  auto m = it->second.metadata.find(key);
  if (m == it->second.metadata.end()) return std::nullopt;
  return m->second;
}

std::vector<PeerId> PeerStore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  // This includes peers whose record holds only expired addresses or only metadata.
  for (const auto& [id, record] : peers_) out.push_back(id);
  return out;
}

void PeerStore::RemovePeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  // Drops the whole record, so later reads behave as they do for an unknown peer.
  peers_.erase(peer);
}

}  // namespace libp2p
