// The libp2p host: one identity with its listeners, connections to other
// peers, the protocols it serves, and what it knows of others.
//
// Threading: the host and everything it spawns run on one executor that runs
// one handler at a time (as the connection stack requires). Call its methods
// on that executor, or before the executor starts running; peer_store() and
// event_bus() may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/result.h"
#include "libp2p/crypto/addr_info.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/host/event_bus.h"
#include "libp2p/host/events.h"
#include "libp2p/host/peer_store.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/net/stream.h"
#include "libp2p/net/tcp_transport.h"
#include "libp2p/net/upgrader.h"

namespace libp2p {

class Host;

// Runs a stream after its protocol was agreed; the stream is reset when the
// handler drops it unfinished.
using StreamHandler = std::function<awaitable<void>(std::shared_ptr<Stream>)>;

// Something that yields secured, multiplexed connections. TCP is built in;
// others (circuit relay) are added with AddTransport.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Multiaddr addr() const = 0;
  // The next inbound connection; fails once the listener is closed.
  virtual awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Accept() = 0;
  virtual awaitable<void> Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  virtual bool CanListen(const Multiaddr& addr) const = 0;
  // addrs are the peer's addresses this transport can dial, best first.
  virtual awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Dial(const PeerId& peer,
                                                                         std::vector<Multiaddr> addrs) = 0;
  virtual divi::Result<std::shared_ptr<Listener>> Listen(const Multiaddr& addr) = 0;
};

// Lets a policy refuse peers and addresses. Every method allows by default.
class ConnectionGater {
 public:
  virtual ~ConnectionGater() = default;
  virtual bool InterceptPeerDial(const PeerId& peer) { return true; }
  virtual bool InterceptAddrDial(const PeerId& peer, const Multiaddr& addr) { return true; }
  // After the handshake, in both directions: the peer is authenticated.
  virtual bool InterceptSecured(const MuxedConnection& conn) { return true; }
};

// Connection and listener notifications, called on the host's executor.
class Notifiee {
 public:
  virtual ~Notifiee() = default;
  virtual void Connected(Host& host, const std::shared_ptr<MuxedConnection>& conn) {}
  virtual void Disconnected(Host& host, const std::shared_ptr<MuxedConnection>& conn) {}
  virtual void Listen(Host& host, const Multiaddr& addr) {}
  virtual void ListenClose(Host& host, const Multiaddr& addr) {}
};

// Rewrites the addresses we advertise (NAT mappings, relay addresses).
using AddrsFactory = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

struct HostOptions {
  // A new Ed25519 key when absent.
  std::optional<PrivateKey> identity;
  // Listened on by NewHost; port 0 picks a free port.
  std::vector<Multiaddr> listen_addrs;
  std::string user_agent = "divi-libp2p/0.1";
  std::string protocol_version = "ipfs/0.1.0";
  // Connections open at once (both directions); inbound ones beyond are
  // closed at once. 0: no limit.
  size_t max_connections = 0;
  // Protocol negotiation of one stream, both directions.
  Clock::duration negotiate_timeout = std::chrono::seconds(10);
  // One Connect, all addresses and transports together.
  Clock::duration dial_timeout = std::chrono::seconds(30);
  // Distinct peers that must report an observed address before we
  // advertise it.
  size_t observed_addr_activation = 4;
  bool enable_tcp = true;
  UpgraderOptions upgrader;
  TcpTransportOptions tcp;
  AddrsFactory addrs_factory;
  std::shared_ptr<ConnectionGater> gater;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual const PeerId& id() const = 0;
  virtual const PrivateKey& identity() const = 0;
  virtual const HostOptions& options() const = 0;
  virtual const asio::any_io_executor& executor() const = 0;
  virtual PeerStore& peer_store() = 0;
  virtual EventBus& event_bus() = 0;

  // ---- addresses ----
  virtual divi::Status Listen(const Multiaddr& addr) = 0;
  // Bound addresses as the listeners report them (0.0.0.0 stays).
  virtual std::vector<Multiaddr> ListenAddrs() const = 0;
  // Advertised addresses: listen addresses with unspecified IPs replaced by
  // the interfaces' addresses, confirmed observed addresses, then the
  // address factory.
  virtual std::vector<Multiaddr> Addrs() const = 0;
  // Addresses peers told us they see us at, with how many peers said so.
  virtual std::vector<std::pair<Multiaddr, size_t>> ObservedAddrs() const = 0;
  virtual void RecordObservedAddr(const Multiaddr& observed, const PeerId& reporter) = 0;
  // Recomputes Addrs() and publishes EvtLocalAddressesUpdated on a change.
  virtual void SignalAddressChange() = 0;
  virtual void AddTransport(std::shared_ptr<Transport> transport) = 0;

  // ---- connections ----
  // Connects unless a connection exists. Addresses given are remembered for
  // a short while; those in the peer store are tried too, direct before
  // relayed. Concurrent calls for one peer share one dial.
  virtual awaitable<divi::Status> Connect(const AddrInfo& info) = 0;
  // Takes a connection that came in some other way (a relay listener).
  virtual void AddConnection(std::shared_ptr<MuxedConnection> conn) = 0;
  // The connection new streams to the peer use: direct before relayed.
  virtual std::shared_ptr<MuxedConnection> BestConnection(const PeerId& peer) const = 0;
  virtual std::vector<std::shared_ptr<MuxedConnection>> ConnsToPeer(const PeerId& peer) const = 0;
  virtual std::vector<std::shared_ptr<MuxedConnection>> Conns() const = 0;
  virtual std::vector<PeerId> ConnectedPeers() const = 0;
  virtual bool IsConnected(const PeerId& peer) const = 0;
  virtual awaitable<void> ClosePeer(const PeerId& peer) = 0;

  // ---- streams ----
  // Connects if needed, then agrees on the first of protocols the peer
  // supports (kNetUnsupported when none).
  virtual awaitable<divi::Result<std::shared_ptr<Stream>>> NewStream(const PeerId& peer,
                                                                     std::span<const std::string> protocols) = 0;
  awaitable<divi::Result<std::shared_ptr<Stream>>> NewStream(const PeerId& peer, std::string protocol) {
    const std::string list[] = {std::move(protocol)};
    co_return co_await NewStream(peer, list);
  }
  virtual void SetStreamHandler(std::string protocol, StreamHandler handler) = 0;
  // For protocols with versions or parameters: match decides for every
  // proposal; protocol is what Protocols() lists.
  virtual void SetStreamHandlerMatch(std::string protocol, std::function<bool(std::string_view)> match,
                                     StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(std::string_view protocol) = 0;
  virtual std::vector<std::string> Protocols() const = 0;

  // ---- notifications and tasks ----
  virtual void Notify(std::shared_ptr<Notifiee> notifiee) = 0;
  virtual void StopNotify(const std::shared_ptr<Notifiee>& notifiee) = 0;
  // Runs task on the host's executor; Close cancels it and waits for it.
  // Once Close has begun the task is dropped unstarted and false returned.
  virtual bool Spawn(awaitable<void> task) = 0;
  virtual size_t running_tasks() const = 0;

  // Closes listeners and connections, cancels every task it spawned and
  // returns when all of them have finished. Later calls return at once.
  virtual awaitable<void> Close() = 0;
  virtual bool closed() const = 0;
};

// Creates the host and listens on options.listen_addrs.
divi::Result<std::unique_ptr<Host>> NewHost(asio::any_io_executor ex, HostOptions options);

}  // namespace libp2p
