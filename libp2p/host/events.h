// Events the host and its services publish on the host's EventBus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/net/stream.h"

namespace libp2p {

// The addresses we advertise changed (listeners, confirmed observed
// addresses, an address factory asking for a refresh).
struct EvtLocalAddressesUpdated {
  std::vector<Multiaddr> current;
  std::vector<Multiaddr> added;
  std::vector<Multiaddr> removed;
};

// A stream handler was set or removed.
struct EvtLocalProtocolsUpdated {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

// The first connection to a peer opened, or its last one closed.
struct EvtPeerConnectednessChanged {
  PeerId peer;
  bool connected = false;
};

struct EvtIdentifyCompleted {
  PeerId peer;
  std::shared_ptr<MuxedConnection> conn;
  std::string protocol_version;
  std::string agent_version;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listen_addrs;
  // How the peer sees us on this connection.
  std::optional<Multiaddr> observed_addr;
};

struct EvtIdentifyFailed {
  PeerId peer;
  divi::Error error;
};

// What the peer store knows of a peer's protocols changed (identify or push).
struct EvtPeerProtocolsUpdated {
  PeerId peer;
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

enum class Reachability { kUnknown, kPublic, kPrivate };

// Published by whatever probes our reachability (AutoNAT).
struct EvtLocalReachabilityChanged {
  Reachability reachability = Reachability::kUnknown;
};

}  // namespace libp2p
