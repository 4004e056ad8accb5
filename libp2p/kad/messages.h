// Kademlia DHT wire messages (/ipfs/kad/1.0.0), as plain values.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libp2p/crypto/addr_info.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::kad {

inline constexpr std::string_view kProtocol = "/ipfs/kad/1.0.0";
// Far above an honest answer (20 peers with a handful of addresses each).
inline constexpr size_t kMaxMessage = 64 * 1024;
// Peers and addresses taken from one message at most.
inline constexpr size_t kMaxPeersPerMessage = 64;
inline constexpr size_t kMaxAddrsPerPeer = 32;

enum class MessageType : int {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class Connectedness : int { kNotConnected = 0, kConnected = 1, kCanConnect = 2, kCannotConnect = 3 };

struct PeerEntry {
  AddrInfo info;
  Connectedness connection = Connectedness::kNotConnected;
};

struct Message {
  MessageType type = MessageType::kPing;
  Bytes key;
  std::vector<PeerEntry> closer;
  std::vector<PeerEntry> providers;
};

Bytes EncodeMessage(const Message& m);
// Peers with unparsable ids and addresses we cannot parse are skipped;
// anything beyond the limits above is dropped.
divi::Result<Message> ParseMessage(BytesView data);

}  // namespace libp2p::kad
