// What the host knows about other peers: addresses with a time to live,
// public keys, supported protocols, round-trip times and free-form metadata.
// Thread-safe: the engine reads it from its own threads while the host's
// services fill it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "libp2p/crypto/addr_info.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"

namespace libp2p {

// Address lifetimes, as the libp2p implementations use them.
inline constexpr std::chrono::seconds kTempAddrTtl{120};
inline constexpr std::chrono::seconds kRecentlyConnectedAddrTtl{15 * 60};
inline constexpr std::chrono::seconds kAddressTtl{3600};
// Addresses of peers we are connected to, and addresses given by the user,
// do not expire while they stay in that state.
inline constexpr std::chrono::seconds kConnectedAddrTtl{std::chrono::seconds::max() / 4};
inline constexpr std::chrono::seconds kPermanentAddrTtl{std::chrono::seconds::max() / 4 - std::chrono::seconds(1)};

// Metadata keys filled by identify.
inline constexpr std::string_view kAgentVersionKey = "AgentVersion";
inline constexpr std::string_view kProtocolVersionKey = "ProtocolVersion";

class PeerStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFunction = std::function<TimePoint()>;

  // now is only replaced in tests of expiry.
  explicit PeerStore(NowFunction now = {});

  // Adds addresses or extends their lifetime; never shortens one. A trailing
  // /p2p/<id> is stripped (and the address dropped when it names another
  // peer).
  void AddAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, std::chrono::seconds ttl);
  void AddAddr(const PeerId& peer, const Multiaddr& addr, std::chrono::seconds ttl) {
    AddAddrs(peer, std::span<const Multiaddr>(&addr, 1), ttl);
  }
  // Sets the lifetime exactly; a zero ttl removes the addresses.
  void SetAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, std::chrono::seconds ttl);
  // Gives every address whose ttl is old_ttl the new ttl, counted from now
  // (how connected addresses start ageing once the last connection ends).
  void UpdateAddrs(const PeerId& peer, std::chrono::seconds old_ttl, std::chrono::seconds new_ttl);
  void ClearAddrs(const PeerId& peer);
  // Unexpired addresses, oldest first.
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;
  AddrInfo PeerInfo(const PeerId& peer) const;
  std::vector<PeerId> PeersWithAddrs() const;

  // The key must be the one the peer id names.
  divi::Status AddPubKey(const PeerId& peer, const PublicKey& key);
  // Stored, or read from the id when it inlines the key.
  std::optional<PublicKey> PubKey(const PeerId& peer) const;

  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols);
  void AddProtocols(const PeerId& peer, std::span<const std::string> protocols);
  void RemoveProtocols(const PeerId& peer, std::span<const std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& peer) const;
  // Those of wanted that the peer supports, in wanted's order.
  std::vector<std::string> SupportsProtocols(const PeerId& peer, std::span<const std::string> wanted) const;

  // Exponentially weighted moving average of measured round trips.
  void RecordLatency(const PeerId& peer, std::chrono::nanoseconds rtt);
  std::optional<std::chrono::nanoseconds> LatencyEwma(const PeerId& peer) const;

  void Put(const PeerId& peer, std::string_view key, std::string value);
  std::optional<std::string> Get(const PeerId& peer, std::string_view key) const;

  // Every peer with any record.
  std::vector<PeerId> Peers() const;
  // Forgets everything about the peer.
  void RemovePeer(const PeerId& peer);

 private:
  struct AddrEntry {
    Multiaddr addr;
    std::chrono::seconds ttl;
    TimePoint expires;
  };
  struct Record {
    std::vector<AddrEntry> addrs;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::optional<std::chrono::nanoseconds> latency;
    std::map<std::string, std::string, std::less<>> metadata;
  };

  TimePoint Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
  TimePoint ExpiryOf(std::chrono::seconds ttl) const;
  // Drops expired addresses of the record; caller holds mu_.
  void Prune(Record& record) const;

  NowFunction now_;
  mutable std::mutex mu_;
  mutable std::unordered_map<PeerId, Record> peers_;
};

}  // namespace libp2p
