// Turns raw connections into secured, multiplexed ones: multistream "/noise",
// Noise (authenticates the peer), then yamux (agreed inside the handshake or
// by a second multistream round).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/net/stream.h"
#include "libp2p/net/yamux.h"

namespace libp2p {

struct UpgraderOptions {
  // For the whole upgrade, from the first multistream line to the muxer.
  Clock::duration handshake_timeout = std::chrono::seconds(15);
  YamuxOptions yamux;
};

class Upgrader {
 public:
  explicit Upgrader(PrivateKey identity, UpgraderOptions options = {});

  const PrivateKey& identity() const { return identity_; }
  const PeerId& local_peer() const { return local_peer_; }
  const UpgraderOptions& options() const { return options_; }

  // We dialled: expected, when given, must be the peer we reach.
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> UpgradeOutbound(
      std::unique_ptr<RawConnection> raw, std::optional<PeerId> expected);
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> UpgradeInbound(
      std::unique_ptr<RawConnection> raw);

 private:
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Upgrade(std::unique_ptr<RawConnection> raw,
                                                                    bool initiator,
                                                                    std::optional<PeerId> expected);

  PrivateKey identity_;
  PeerId local_peer_;
  UpgraderOptions options_;
};

}  // namespace libp2p
