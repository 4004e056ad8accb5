// Kademlia DHT (/ipfs/kad/1.0.0): peer routing and provider records.
//
// A node starts as a client (it asks, but does not serve or announce the
// protocol) and becomes a server once it is known to be reachable; the
// mode can also be fixed. Runs on the host's executor; create it after the
// host and destroy it after the host's Close.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/result.h"
#include "libp2p/host/host.h"
#include "libp2p/kad/messages.h"
#include "libp2p/kad/routing_table.h"

namespace libp2p::kad {

enum class Mode {
  // Client until AutoNAT (EvtLocalReachabilityChanged) says we are public.
  kAuto,
  kClient,
  kServer,
};

struct DhtOptions {
  Mode mode = Mode::kAuto;
  std::vector<AddrInfo> bootstrap_peers;
  // k: bucket size, peers a lookup converges on and providers returned.
  size_t bucket_size = 20;
  // Requests a lookup keeps in flight.
  size_t alpha = 3;
  Clock::duration request_timeout = std::chrono::seconds(10);
  Clock::duration query_timeout = std::chrono::seconds(60);
  // Bootstrap again (and look ourselves up) this often.
  Clock::duration refresh_interval = std::chrono::minutes(10);
  std::chrono::seconds provider_ttl = std::chrono::hours(48);
  size_t max_provider_keys = 100000;
  size_t max_providers_per_key = 100;
  // Streams at once with one peer, each way; further inbound streams are
  // reset and further requests wait.
  size_t max_inbound_streams_per_peer = 16;
  size_t max_outbound_streams_per_peer = 8;
  // An inbound stream idle this long is closed.
  Clock::duration stream_idle_timeout = std::chrono::minutes(1);
};

class Dht {
 public:
  Dht(Host& host, DhtOptions options = {});
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Starts the bootstrap process: connects the bootstrap peers, looks
  // ourselves up and refreshes periodically, all on host tasks.
  void Start();
  // One bootstrap round, awaited: connects the bootstrap peers and runs a
  // lookup of our own id. Fails when no peer answered.
  awaitable<divi::Status> Bootstrap();

  // kAuto follows reachability; the others fix the mode.
  void SetMode(Mode mode);
  bool IsServer() const;
  const RoutingTable& routing_table() const;

  // The k peers nearest to key that answered, nearest first.
  awaitable<divi::Result<std::vector<PeerId>>> GetClosestPeers(Bytes key);
  // The peer's addresses, from a connection or a lookup.
  awaitable<divi::Result<AddrInfo>> FindPeer(PeerId peer);
  // Announces us as a provider of key (a multihash) to the k nearest peers.
  awaitable<divi::Status> Provide(Bytes key);
  // Up to limit providers of key, ours included when we provide it.
  awaitable<divi::Result<std::vector<AddrInfo>>> FindProviders(Bytes key, size_t limit);
  // Providers of key this node stores.
  std::vector<AddrInfo> LocalProviders(const Bytes& key);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p::kad
