// Finding peers by a shared name over the DHT's provider records: peers
// that advertise a namespace provide the CID of the name's SHA-256, and
// others look up its providers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libp2p/kad/dht.h"

namespace libp2p::kad {

class RoutingDiscovery {
 public:
  // Advertisements last this long at most; advertise again before then.
  static constexpr std::chrono::seconds kMaxTtl = std::chrono::hours(3);

  explicit RoutingDiscovery(Dht& dht) : dht_(dht) {}

  // The DHT key of a namespace: the multihash (SHA-256) inside the raw
  // CIDv1 of the namespace's text.
  static Bytes NamespaceKey(std::string_view ns);
  // The CID itself, in its text form.
  static std::string NamespaceCid(std::string_view ns);

  // Announces this node under ns; returns how long the announcement holds.
  awaitable<divi::Result<std::chrono::seconds>> Advertise(std::string ns, std::chrono::seconds ttl = kMaxTtl);
  // Up to limit peers advertising ns (this node too, when it advertises).
  awaitable<divi::Result<std::vector<AddrInfo>>> FindPeers(std::string ns, size_t limit = 100);

 private:
  Dht& dht_;
};

}  // namespace libp2p::kad
