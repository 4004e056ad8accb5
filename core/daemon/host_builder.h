// Builds the engine's libp2p host and the services that ride on it, in one
// place: identity, listeners, relays, port mapping and the routing services
// are options of this one function.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/result.h"
#include "core/config/config.h"
#include "core/mlog/logger.h"
#include "libp2p/crypto/addr_info.h"
#include "libp2p/host/host.h"

namespace divi::core::daemon {

// The static relays, replaceable as a whole while relaying reads them.
class RelayList {
 public:
  void Set(std::vector<libp2p::AddrInfo> relays) {
    auto next = std::make_shared<const std::vector<libp2p::AddrInfo>>(std::move(relays));
    std::lock_guard lock(mu_);
    list_ = std::move(next);
  }
  std::shared_ptr<const std::vector<libp2p::AddrInfo>> Get() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  // Up to n candidates, in list order.
  std::vector<libp2p::AddrInfo> Candidates(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<libp2p::AddrInfo>> list_ =
      std::make_shared<const std::vector<libp2p::AddrInfo>>();
};

// Multiaddr text ending in /p2p/<id> to a peer with its addresses.
Result<libp2p::AddrInfo> ParsePeerAddr(const std::string& text);

struct HostParts {
  std::unique_ptr<libp2p::Host> host;
  // Services that live as long as the host (ping, identify, relaying, ...),
  // destroyed after the host closed.
  std::vector<std::shared_ptr<void>> services;
  bool relaying = false;
};

// Creates the host for `cfg` with `key`. Unparsable relays are logged and
// skipped; the parsed ones go to `relays`.
Result<HostParts> BuildHost(const asio::any_io_executor& ex, const config::Config& cfg,
                            const libp2p::PrivateKey& key, RelayList& relays, const mlog::Logger& log);

}  // namespace divi::core::daemon
