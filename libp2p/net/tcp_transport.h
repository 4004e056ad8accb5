// Dialling and listening on TCP with the full upgrade: what a host uses to
// get MuxedConnections.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <asio/cancellation_signal.hpp>

#include "base/result.h"
#include "libp2p/multiformats/dnsaddr.h"
#include "libp2p/net/tcp.h"
#include "libp2p/net/upgrader.h"

namespace libp2p {

struct TcpTransportOptions {
  // For the TCP connect alone; the upgrade has its own deadline.
  Clock::duration connect_timeout = std::chrono::seconds(10);
  // Between the starts of parallel dials to one peer's addresses.
  Clock::duration dial_stagger = std::chrono::milliseconds(250);
  // Inbound handshakes in progress at once; more connections are dropped.
  size_t max_inbound_upgrades = 64;
  // Upgraded inbound connections waiting for Accept; more are closed.
  size_t accept_backlog = 64;
  // Dial from the port we listen on (of the same IP family), falling back to
  // an ephemeral port when that fails: NATs that keep ports then map our
  // outbound connections to the address peers can dial back.
  bool reuse_port = true;
  // /dns, /dns4 and /dns6 addresses are looked up with these (servers empty:
  // the system's resolver configuration), off the I/O threads.
  DnsaddrOptions dns;
};

class ConnectionListener;

class TcpTransport {
 public:
  TcpTransport(asio::any_io_executor ex, std::shared_ptr<Upgrader> upgrader,
               TcpTransportOptions options = {});

  // addr may end in "/p2p/<id>"; that peer, or expected, must answer. A
  // /dns* address is looked up first and its addresses dialled as DialAny
  // does.
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Dial(
      const Multiaddr& addr, std::optional<PeerId> expected = std::nullopt);
  // Dials the addresses in parallel, each started dial_stagger after the one
  // before, and returns the first connection that completes its upgrade; the
  // other attempts are cancelled and their connections closed.
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> DialAny(
      std::vector<Multiaddr> addrs, std::optional<PeerId> expected = std::nullopt);

  divi::Result<std::shared_ptr<ConnectionListener>> Listen(const Multiaddr& addr);

  const std::shared_ptr<Upgrader>& upgrader() const { return upgrader_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  awaitable<divi::Result<std::unique_ptr<TcpConnection>>> DialFromListenPort(const Multiaddr& addr);

  asio::any_io_executor ex_;
  std::shared_ptr<Upgrader> upgrader_;
  TcpTransportOptions options_;
  std::vector<asio::ip::tcp::endpoint> listen_ports_;
};

// Accepts and upgrades inbound connections in the background.
class ConnectionListener : public std::enable_shared_from_this<ConnectionListener> {
 public:
  // The address actually bound (with the real port).
  const Multiaddr& addr() const { return addr_; }
  // The next upgraded inbound connection; fails once the listener is closed.
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Accept();
  // Stops listening, cancels handshakes in progress, closes connections not
  // yet accepted, and waits for all of it.
  awaitable<void> Close();

  ConnectionListener(asio::any_io_executor ex, std::unique_ptr<TcpListener> listener,
                     std::shared_ptr<Upgrader> upgrader, const TcpTransportOptions& options);

 private:
  friend class TcpTransport;
  void Start();
  awaitable<void> AcceptLoop(std::shared_ptr<ConnectionListener> self);
  awaitable<void> UpgradeOne(std::shared_ptr<ConnectionListener> self, std::unique_ptr<TcpConnection> raw);

  asio::any_io_executor ex_;
  std::unique_ptr<TcpListener> listener_;
  Multiaddr addr_;
  std::shared_ptr<Upgrader> upgrader_;
  TcpTransportOptions options_;
  std::list<asio::cancellation_signal> upgrades_;
  std::deque<std::shared_ptr<MuxedConnection>> ready_;
  Notifier ready_notify_;
  TaskGroup tasks_;
  bool closed_ = false;
};

}  // namespace libp2p
