// identify and identify push: peers tell each other their keys, addresses,
// protocols and how they see each other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libp2p/host/host.h"

namespace libp2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
// Bigger than any honest message (a few hundred addresses and protocols).
inline constexpr size_t kMaxIdentifyMessage = 64 * 1024;

// One Identify message. A push carries only what changed, so every field
// records whether it was present.
struct IdentifyMessage {
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<PublicKey> public_key;
  std::optional<std::vector<Multiaddr>> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::optional<std::vector<std::string>> protocols;
};

// Reads one or more concatenated encodings, later fields winning as protobuf
// merging does. Addresses we cannot parse are skipped (peers may know
// protocols we do not); a malformed message or public key is an error.
divi::Result<IdentifyMessage> ParseIdentify(BytesView data);
Bytes EncodeIdentify(const IdentifyMessage& message);

// Identifies every new connection, answers identify requests and pushes our
// changes to connected peers. Create it right after the host; destroy it
// after the host's Close.
class IdentifyService {
 public:
  explicit IdentifyService(Host& host);
  ~IdentifyService();
  IdentifyService(const IdentifyService&) = delete;
  IdentifyService& operator=(const IdentifyService&) = delete;

  // The result of identifying conn: waits for the run in progress or starts
  // one.
  awaitable<divi::Result<IdentifyMessage>> IdentifyWait(std::shared_ptr<MuxedConnection> conn);
  // What we would tell a peer on conn.
  IdentifyMessage LocalMessage(const MuxedConnection* conn) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p
