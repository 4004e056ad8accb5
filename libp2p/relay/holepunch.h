// Direct connection upgrade through relay (DCUtR): when a peer reaches us
// through a relay, both sides swap the addresses they are seen at, time the
// relayed round trip and open TCP connections to each other at the same
// moment, so that both NATs see outbound traffic and let the other side's
// packets in. On success the host holds a direct connection, which it then
// prefers over the relayed one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "libp2p/host/host.h"
#include "libp2p/net/public_addr.h"

namespace libp2p {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";

struct HolePunchOptions {
  // Rounds of CONNECT, SYNC and simultaneous dials before giving up.
  int attempts = 3;
  // Of one simultaneous dial, TCP connect and upgrade together.
  Clock::duration dial_timeout = std::chrono::seconds(10);
  // Waiting for the peer's next message.
  Clock::duration message_timeout = std::chrono::seconds(30);
  // Which of our addresses we offer, and which of the peer's we dial.
  std::function<bool(const Multiaddr&)> addr_filter = IsPublicAddr;
};

// Serves DCUtR and starts it on every inbound relayed connection. Create it
// after the host; destroy it after the host's Close.
class HolePunchService {
 public:
  explicit HolePunchService(Host& host, HolePunchOptions options = {});
  ~HolePunchService();
  HolePunchService(const HolePunchService&) = delete;
  HolePunchService& operator=(const HolePunchService&) = delete;

  // Runs the protocol as the side that was reached through the relay.
  awaitable<divi::Status> HolePunch(const PeerId& peer);
  // Addresses we would offer a peer now.
  std::vector<Multiaddr> LocalAddrs() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Notifiee> notifiee_;
};

}  // namespace libp2p
