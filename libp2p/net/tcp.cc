/*
 * Converts between TCP multiaddrs and asio endpoints, and wraps asio sockets as raw connections.
 * TcpDial and TcpListener::Listen both parse their address with TcpEndpointFromMultiaddr before
 * opening a socket or acceptor. Connections from either path become a TcpConnection, which records
 * both ends as multiaddrs once, at construction. Socket failures are read from asio error codes,
 * not exceptions, and returned as divi::Error values. A dial may bind a port that a listener also
 * holds, because both sides set SO_REUSEADDR and SO_REUSEPORT.
 */
#include "libp2p/net/tcp.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/write.hpp>

namespace libp2p {
namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Builds "<what>: <asio message>" with the kNetIo code. For example, IoError("tcp read", ec)
// prefixes the system's text for ec.
divi::Error IoError(std::string_view what, const asio::error_code& ec) {
  return divi::Error(fmt::format("{}: {}", what, ec.message()), kNetIo);
}

}  // namespace

divi::Result<asio::ip::tcp::endpoint> TcpEndpointFromMultiaddr(const Multiaddr& addr) {
  auto parts = addr.Components();
  if (!parts.empty() && parts.back().name == "p2p") parts.pop_back();
  // Exactly an IP component followed by a tcp component must remain. /dns names and addresses with
  // extra components fail here with kNetUnsupported, and IsTcpMultiaddr relies on that.
  if (parts.size() != 2 || (parts[0].name != "ip4" && parts[0].name != "ip6") || parts[1].name != "tcp") {
    return divi::Error(fmt::format("not a TCP address: {}", addr.ToString()), kNetUnsupported);
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(parts[0].ValueString(), ec);
  if (ec) return divi::Errorf("bad IP address in {}", addr.ToString());
  std::string port_text = parts[1].ValueString();
  uint16_t port = 0;
  // from_chars reports result_out_of_range for values above 65535, so a port such as "70000" is
  // rejected instead of wrapping.
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc()) return divi::Errorf("bad TCP port in {}", addr.ToString());
  return asio::ip::tcp::endpoint(ip, port);
}

Multiaddr MultiaddrFromTcpEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  std::string text =
      fmt::format("/{}/{}/tcp/{}", ip.is_v4() ? "ip4" : "ip6", ip.to_string(), endpoint.port());
  auto m = Multiaddr::FromString(text);
  // When the formatted text does not parse, an empty Multiaddr is returned instead of an error.
  return m ? *m : Multiaddr();
}

// Returns false for anything the parser rejects, including /dns names that have not been looked up
// yet.
bool IsTcpMultiaddr(const Multiaddr& addr) { return TcpEndpointFromMultiaddr(addr).ok(); }

TcpConnection::TcpConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  asio::error_code ec;
  // Failures here are ignored. If an endpoint query fails, local_ or remote_ stays a default
  // Multiaddr.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = MultiaddrFromTcpEndpoint(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = MultiaddrFromTcpEndpoint(remote);
}

awaitable<divi::Result<size_t>> TcpConnection::ReadSome(std::span<uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseAwaitableTuple);
  // End of stream comes back as a successful read of zero bytes, so callers treat 0 as EOF, not as
  // an error.
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return IoError("tcp read", ec);
  co_return n;
}

awaitable<divi::Status> TcpConnection::Write(std::span<const BytesView> bufs) {
  // Up to a handful of buffers go out with one gathered write.
  std::array<asio::const_buffer, 8> seq;
  size_t i = 0;
  // Each pass packs up to eight non-empty buffers and sends them with async_write, which loops
  // until every byte is written. Eleven buffers go out as 8, then 3. k is zero only when all
  // remaining buffers were empty.
  while (i < bufs.size()) {
    size_t k = 0;
    for (; k < seq.size() && i < bufs.size(); i++) {
      if (!bufs[i].empty()) seq[k++] = asio::buffer(bufs[i].data(), bufs[i].size());
    }
    if (k == 0) break;
    auto [ec, n] = co_await asio::async_write(socket_, std::span(seq.data(), k), kUseAwaitableTuple);
    if (ec) co_return IoError("tcp write", ec);
  }
  co_return divi::Status::Ok();
}

void TcpConnection::Close() {
  asio::error_code ec;
  // Errors are ignored so that Close also succeeds on a socket that is already shut down or was
  // never connected.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

awaitable<divi::Result<std::unique_ptr<TcpConnection>>> TcpDial(
    const Multiaddr& addr, Clock::duration timeout, std::optional<asio::ip::tcp::endpoint> local) {
  auto endpoint = TcpEndpointFromMultiaddr(addr);
  if (!endpoint) co_return endpoint.error();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  if (local) {
    asio::error_code ec;
    socket.open(local->protocol(), ec);
    if (!ec) socket.set_option(asio::ip::tcp::socket::reuse_address(true), ec);
    if (!ec) socket.set_option(ReusePort(true), ec);
    // These are the same options Listen sets on its acceptor, so this bind can share the
    // listener's port.
    if (!ec && local->protocol() == asio::ip::tcp::v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(*local, ec);
    if (ec) co_return IoError(fmt::format("tcp bind {}", local->port()), ec);
  }
  // The lambda captures socket and endpoint by reference. This is sound because it is awaited
  // immediately below, while both are still alive.
  auto connect = [&]() -> awaitable<asio::error_code> {
    auto [ec] = co_await socket.async_connect(*endpoint, kUseAwaitableTuple);
    co_return ec;
  };
  // WithTimeout yields an empty optional when the deadline passes first. Otherwise it yields the
  // connect's error code.
  auto ec = co_await WithTimeout(connect(), timeout);
  if (!ec) co_return divi::Error(fmt::format("tcp dial {}: timed out", addr.ToString()), kNetTimeout);
  if (*ec) co_return IoError(fmt::format("tcp dial {}", addr.ToString()), *ec);
  co_return std::make_unique<TcpConnection>(std::move(socket));
}

divi::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const asio::any_io_executor& ex,
                                                               const Multiaddr& addr) {
  auto endpoint = TcpEndpointFromMultiaddr(addr);
  if (!endpoint) return endpoint.error();
  asio::ip::tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  // Outbound connections may then leave from this port (TcpDial's local).
  if (!ec) acceptor.set_option(ReusePort(true), ec);
  // Separate IPv4 and IPv6 listeners can then share a port number.
  if (!ec && endpoint->protocol() == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return IoError(fmt::format("tcp listen {}", addr.ToString()), ec);
  // The bound endpoint is read back so that a request for port 0 puts the port actually chosen
  // into addr().
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return IoError("tcp listen", ec);
  // The constructor is private, so std::make_unique cannot call it. new is used here inside the
  // class instead.
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(acceptor), MultiaddrFromTcpEndpoint(bound)));
}

awaitable<divi::Result<std::unique_ptr<TcpConnection>>> TcpListener::Accept() {
  // Each accepted socket goes through the TcpConnection constructor, which sets no-delay and
  // records both addresses.
  auto [ec, socket] = co_await acceptor_.async_accept(kUseAwaitableTuple);
  if (ec) co_return IoError("tcp accept", ec);
  co_return std::make_unique<TcpConnection>(std::move(socket));
}

void TcpListener::Close() {
  asio::error_code ec;
  // Closing the acceptor makes a pending async_accept complete with an error. Accept then returns
  // that error.
  acceptor_.close(ec);
}

}  // namespace libp2p
