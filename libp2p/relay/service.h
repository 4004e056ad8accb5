// Circuit relay v2 service (hop): peers reserve a slot, others reach them
// through us. Meant for the network's own relay, which carries VPN traffic
// until a hole punch succeeds, so by default a circuit has neither a data
// nor a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "libp2p/host/host.h"
#include "libp2p/relay/relay.h"

namespace libp2p {

struct RelayServiceOptions {
  // How long a reservation lasts; clients refresh before it ends.
  Clock::duration reservation_ttl = std::chrono::hours(1);
  // Live reservations at once.
  size_t max_reservations = 128;
  // Open circuits a single peer may be an end of.
  size_t max_circuits_per_peer = 16;
  // Open circuits in all.
  size_t max_circuits = 1024;
  // Told to both ends and enforced here, per circuit.
  RelayLimit limit;
};

// Serves the hop protocol on the host for as long as it lives. Destroy it
// after the host's Close.
class RelayService {
 public:
  RelayService(Host& host, RelayServiceOptions options = {});
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  size_t reservations() const;
  size_t circuits() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p
