/*
 * Hashes a namespace's text with SHA-256 and uses that multihash as the DHT key. Advertising and
 * finding peers under a namespace are then Dht::Provide and Dht::FindProviders calls on that key,
 * and the text CID wraps the same multihash.
 */
#include "libp2p/kad/discovery.h"

#include "libp2p/multiformats/base32.h"
#include "libp2p/multiformats/multihash.h"

namespace libp2p::kad {

Bytes RoutingDiscovery::NamespaceKey(std::string_view ns) { return Multihash::Sha256(AsBytes(ns)).bytes(); }

std::string RoutingDiscovery::NamespaceCid(std::string_view ns) {
  // version 1, codec raw (0x55), then the multihash.
  Bytes cid = {0x01, 0x55};
  auto mh = NamespaceKey(ns);
  cid.insert(cid.end(), mh.begin(), mh.end());
  // The "b" is the multibase prefix for lowercase base32, which gives the CID its text form.
  return "b" + EncodeBase32(cid);
}

awaitable<divi::Result<std::chrono::seconds>> RoutingDiscovery::Advertise(std::string ns,
                                                                          std::chrono::seconds ttl) {
  // A non-positive or over-cap ttl becomes kMaxTtl: 0s and 4h both give 3h, while 5 minutes stays
  // as it is. Provide never receives the ttl; it is only reported back.
  if (ttl <= std::chrono::seconds(0) || ttl > kMaxTtl) ttl = kMaxTtl;
  auto st = co_await dht_.Provide(NamespaceKey(ns));
  if (!st.ok()) co_return st.error();
  co_return ttl;
}

awaitable<divi::Result<std::vector<AddrInfo>>> RoutingDiscovery::FindPeers(std::string ns, size_t limit) {
  co_return co_await dht_.FindProviders(NamespaceKey(ns), limit);
}

}  // namespace libp2p::kad
