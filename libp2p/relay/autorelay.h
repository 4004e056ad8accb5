// Automatic relaying: keeps reservations on candidate relays and, while this
// node is not known to be publicly reachable, advertises the relayed
// addresses they give.
//
// Reachability starts unknown. Unknown counts as not reachable: a node that
// was given relays advertises relayed addresses until AutoNAT (or whoever
// publishes EvtLocalReachabilityChanged) says it is public, because a node
// behind a NAT is otherwise unreachable for the whole time it takes to find
// out. Reservations are kept even while public, so that a change back to
// private needs no round trip before the relayed addresses are usable.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "libp2p/crypto/addr_info.h"
#include "libp2p/host/host.h"
#include "libp2p/relay/client.h"

namespace libp2p {

// Candidate relays, at most n of them, best first.
using RelayPeerSource = std::function<std::vector<AddrInfo>(size_t n)>;

// A peer source over a list that can be replaced at run time.
class StaticRelaySource {
 public:
  explicit StaticRelaySource(std::vector<AddrInfo> relays = {}) : relays_(std::move(relays)) {}
  void Set(std::vector<AddrInfo> relays) {
    std::lock_guard lock(mu_);
    relays_ = std::move(relays);
  }
  // The first min(n, list length) relays, in list order.
  std::vector<AddrInfo> Get(size_t n) const {
    std::lock_guard lock(mu_);
    return {relays_.begin(), relays_.begin() + std::min(n, relays_.size())};
  }
  RelayPeerSource Source() {
    return [this](size_t n) { return Get(n); };
  }

 private:
  mutable std::mutex mu_;
  std::vector<AddrInfo> relays_;
};

// What the host's address factory needs: created before the host, so that
// its factory can go into HostOptions, and then handed to AutoRelay.
class RelayAddrsState {
 public:
  // Appends the relayed addresses to what the host advertises while we are
  // not publicly reachable; next, when given, runs first.
  AddrsFactory Factory(AddrsFactory next = {});
  Reachability reachability() const;
  std::vector<Multiaddr> relayed() const;

 private:
  friend class AutoRelay;
  void Set(std::vector<Multiaddr> relayed);
  void SetReachability(Reachability r);

  mutable std::mutex mu_;
  Reachability reachability_ = Reachability::kUnknown;
  std::vector<Multiaddr> relayed_;
};

struct AutoRelayOptions {
  RelayPeerSource peer_source;
  // Before the first reservation: lets the node learn its reachability.
  Clock::duration boot_delay = std::chrono::seconds(15);
  // Candidates the source must offer before any reservation is made.
  size_t min_candidates = 1;
  // Relays reserved on at once.
  size_t max_reservations = 2;
  // How often the candidates are asked for again, and failed reservations
  // retried.
  Clock::duration poll_interval = std::chrono::seconds(30);
};

class AutoRelay {
 public:
  AutoRelay(Host& host, RelayClient& client, std::shared_ptr<RelayAddrsState> state,
            AutoRelayOptions options);
  ~AutoRelay();
  AutoRelay(const AutoRelay&) = delete;
  AutoRelay& operator=(const AutoRelay&) = delete;

  // Starts the background task on the host; it ends with the host's Close.
  void Start();
  // Asks the peer source again now (e.g. after its list changed). Call on
  // the host's executor.
  void Poke();
  // Relays we hold a reservation on.
  std::vector<PeerId> Relays() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p
