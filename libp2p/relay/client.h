// Circuit relay v2 client: reservations on relays, dialling peers through a
// relay ("/p2p-circuit" addresses) and accepting connections that relays
// bring us (the stop protocol).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "libp2p/crypto/addr_info.h"
#include "libp2p/host/host.h"
#include "libp2p/relay/relay.h"

namespace libp2p {

struct RelayReservation {
  PeerId relay;
  uint64_t expire_unix = 0;  // seconds
  // The relay's addresses as it gave them (our relayed addresses are these
  // followed by "/p2p/<relay>/p2p-circuit").
  std::vector<Multiaddr> addrs;
  RelayLimit limit;
};

// Our relayed addresses through one reservation.
std::vector<Multiaddr> RelayedAddrs(const RelayReservation& reservation);

// Registers the stop handler and a transport that dials circuit addresses
// on the host. Create it after the host; it must outlive the host's Close.
class RelayClient {
 public:
  explicit RelayClient(Host& host);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Connects to the relay if needed and reserves a slot on it.
  awaitable<divi::Result<RelayReservation>> Reserve(const AddrInfo& relay);

  // "<relay address>/p2p/<relay>/p2p-circuit[/p2p/<peer>]" → a secured
  // connection to peer through that relay, not yet added to the host.
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> DialCircuit(const PeerId& peer,
                                                                        const Multiaddr& addr);

  struct Impl;  // shared with the circuit transport the host holds

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p
