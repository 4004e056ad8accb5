// A peer and the addresses it can be reached at.
#pragma once

#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"

namespace libp2p {

struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;  // without the trailing /p2p/<id>

  bool operator==(const AddrInfo&) const = default;
};

// {"ID": "<base58>", "Addrs": ["/ip4/...", ...]}
nlohmann::json AddrInfoToJson(const AddrInfo& info);
// "Addrs" may be missing or null.
divi::Result<AddrInfo> AddrInfoFromJson(const nlohmann::json& json);

// "/ip4/192.0.2.1/tcp/4001/p2p/12D3Koo..." → that peer with the one address
// before /p2p ("/p2p/<id>" alone gives no address). The address must end in
// /p2p/<id>.
divi::Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& addr);
// Groups addresses by peer, in order of first appearance.
divi::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs);
// Each address with /p2p/<id> appended (just /p2p/<id> when there are none).
std::vector<Multiaddr> AddrInfoToP2pAddrs(const AddrInfo& info);

}  // namespace libp2p
