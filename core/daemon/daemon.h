// The overlay engine for one joined network.
//
// A Daemon owns the libp2p host, the TUN device, the member list with its
// route table, one session per member and the packet pipeline between the
// device and the members' VPN streams. The control-plane client creates one
// per joined network with New, starts it, feeds it members and routes, and
// closes it when the network is left; a closed Daemon is not restarted.
//
// Threading: every operation may be called from any thread except the
// engine's own (its host executor and its device threads); the route
// operations are meant to come one at a time from the member stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"
#include "core/mlog/config.h"
#include "core/pkgs/util/netip.h"
#include "libp2p/host/host.h"

namespace divi::core::device {
class Device;
}

namespace divi::core::daemon {

// The VPN stream protocol spoken between members.
inline constexpr std::string_view kVPNProtocol = "/vuv2o/vpn/0.0.1";

// Routed subnets of one member with their priority (higher is better).
using RouteMap = std::map<util::Prefix, uint8_t>;

// Bytes of IP packets carried through the tunnel since New: received from
// members (written to the device) and sent to members (read from the device).
struct TrafficStats {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

class Daemon {
 public:
  virtual ~Daemon() = default;

  // Merges addresses and routes into the member `id` (Base58 peer ID),
  // appending a new member when none has this ID, and rebuilds the routes.
  virtual void AddPeerRoutes(const std::string& id, const std::vector<util::Prefix>& addrs,
                             const RouteMap& routes) = 0;
  // Ends every routine, session, stream and timer, closes the device and the
  // host, and returns when all of them are gone. Later calls return at once.
  // Always succeeds.
  virtual Status Close() = 0;
  // Removes the member `id` with the system routes nobody else wants.
  virtual void DeletePeerRoutes(const std::string& id) = 0;
  virtual device::Device& Device() = 0;
  virtual libp2p::Host& Host() = 0;
  // Base58 text of the host's peer ID.
  virtual std::string LocalID() const = 0;
  // A copy of the member list.
  virtual std::vector<config::Peer> PeerRoutes() const = 0;
  // "p2p", "relay" or "Not Connected"; an error when `id` is not a peer ID.
  virtual Result<std::string> PeerState(const std::string& id) = 0;
  // One libp2p ping round trip to `id`, connecting first (through the
  // provider servers) when there is no connection. Gives up after `timeout`.
  virtual Result<std::chrono::nanoseconds> Ping(const std::string& id, std::chrono::nanoseconds timeout) = 0;
  // Start, then waits until the engine is closed or the process receives
  // SIGINT, SIGQUIT, SIGTERM or SIGABRT; then Close.
  virtual Status Run() = 0;
  // Adds outputs to the core logger's process-wide list and hands the
  // combined output to libp2p's logging.
  virtual void SetLogConfig(const std::vector<mlog::CoreConfig>& configs) = 0;
  // Replaces the member `id`'s addresses and routes (appending the member
  // when unknown) and rebuilds the routes.
  virtual void SetPeerRoutes(const std::string& id, const std::vector<util::Prefix>& addrs,
                             const RouteMap& routes) = 0;
  // Replaces the static relays (multiaddrs ending in /p2p/<id>); the first
  // entry that does not parse fails the call and keeps the current list.
  virtual Status SetRelayList(const std::vector<std::string>& relays) = 0;
  // Connects to a bootstrap peer (returns after the first success or after
  // every attempt ended) and starts the packet pipeline. Runs once.
  virtual Status Start() = 0;
  // Tunnel byte totals; cheap, callable at any rate.
  virtual TrafficStats Traffic() const = 0;
};

// Builds the engine from `config` (completed by DefaultConfig): host, device
// with the node's address, routes of the members already listed. Fails with
// "config is nil" when there is none.
Result<std::unique_ptr<Daemon>> New(std::unique_ptr<config::Config> config);

}  // namespace divi::core::daemon
