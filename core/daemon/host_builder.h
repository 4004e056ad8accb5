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
#include "libp2p/nat/nat.h"
#include "libp2p/relay/autorelay.h"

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

// The overlay never runs inside itself: addresses in the engine's own tunnel
// network are neither announced nor dialled, and connections from them are
// refused, since such a connection would travel through the tunnel it is
// meant to carry.
class TunnelAddrFilter : public libp2p::ConnectionGater {
 public:
  explicit TunnelAddrFilter(const util::Prefix& local) : net_(local.IsValid() ? local.Masked() : local) {}
  // Whether the address's IP lies in the tunnel network.
  bool Inside(const libp2p::Multiaddr& addr) const;
  std::vector<libp2p::Multiaddr> Outside(std::vector<libp2p::Multiaddr> addrs) const;

  bool InterceptAddrDial(const libp2p::PeerId&, const libp2p::Multiaddr& addr) override {
    return !Inside(addr);
  }
  bool InterceptSecured(const libp2p::MuxedConnection& conn) override { return !Inside(conn.remote_addr()); }

 private:
  util::Prefix net_;
};

// Multiaddr text ending in /p2p/<id> to a peer with its addresses.
Result<libp2p::AddrInfo> ParsePeerAddr(const std::string& text);

struct HostParts {
  std::unique_ptr<libp2p::Host> host;
  // Services that live as long as the host (ping, identify, hole punching,
  // relaying, AutoNAT, ...), in the order they were made; destroyed last to
  // first after the host closed.
  std::vector<std::shared_ptr<void>> services;
  // Set when at least one relay parsed: automatic relaying runs, and Poke
  // makes it read the relay list again (on the host's executor).
  std::shared_ptr<libp2p::AutoRelay> autorelay;
  // Set when port mapping is on; Close it before the host closes.
  std::shared_ptr<libp2p::nat::NatManager> nat;
  bool relaying = false;
};

// Creates the host for `cfg` with `key`, with hole punching, AutoNAT,
// automatic relaying over `relays` (when at least one relay parses) and
// port mapping (cfg.EnableNATMap). Unparsable relays are logged and
// skipped; the parsed ones go to `relays`, which must outlive the host. The
// services' tasks are started on the host's executor; they run once it runs.
Result<HostParts> BuildHost(const asio::any_io_executor& ex, const config::Config& cfg,
                            const libp2p::PrivateKey& key, RelayList& relays, const mlog::Logger& log);

}  // namespace divi::core::daemon
