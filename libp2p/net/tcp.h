// TCP: the raw connections the upgrader secures.
#pragma once

#include <memory>
#include <optional>

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "base/result.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/net/stream.h"

namespace libp2p {

// "/ip4/<a>/tcp/<p>" or "/ip6/<a>/tcp/<p>", optionally followed by "/p2p/<id>".
divi::Result<asio::ip::tcp::endpoint> TcpEndpointFromMultiaddr(const Multiaddr& addr);
Multiaddr MultiaddrFromTcpEndpoint(const asio::ip::tcp::endpoint& endpoint);
// Whether this transport can dial the address.
bool IsTcpMultiaddr(const Multiaddr& addr);

class TcpConnection final : public RawConnection {
 public:
  // Takes a connected socket; sets TCP_NODELAY.
  explicit TcpConnection(asio::ip::tcp::socket socket);

  awaitable<divi::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  awaitable<divi::Status> Write(std::span<const BytesView> bufs) override;
  using ReadWriter::Write;
  void Close() override;
  const Multiaddr& local_addr() const override { return local_; }
  const Multiaddr& remote_addr() const override { return remote_; }

 private:
  asio::ip::tcp::socket socket_;
  Multiaddr local_;
  Multiaddr remote_;
};

// local, when given, is bound first with SO_REUSEADDR and SO_REUSEPORT, so
// that the connection leaves from a port we also listen on (what NATs then
// map is the port peers can reach us at, and hole punching needs exactly that).
awaitable<divi::Result<std::unique_ptr<TcpConnection>>> TcpDial(
    const Multiaddr& addr, Clock::duration timeout,
    std::optional<asio::ip::tcp::endpoint> local = std::nullopt);

class TcpListener {
 public:
  // Port 0 picks a free port; addr() tells which.
  static divi::Result<std::unique_ptr<TcpListener>> Listen(const asio::any_io_executor& ex,
                                                           const Multiaddr& addr);

  const Multiaddr& addr() const { return addr_; }
  awaitable<divi::Result<std::unique_ptr<TcpConnection>>> Accept();
  void Close();

 private:
  TcpListener(asio::ip::tcp::acceptor acceptor, Multiaddr addr)
      : acceptor_(std::move(acceptor)), addr_(std::move(addr)) {}

  asio::ip::tcp::acceptor acceptor_;
  Multiaddr addr_;
};

}  // namespace libp2p
