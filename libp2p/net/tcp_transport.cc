/*
 * Dials and listens on TCP and hands every connection to the Upgrader to become a MuxedConnection.
 * Dial checks any /p2p peer id, resolves /dns names on a separate thread pool, and sends several
 * results to DialAny, which calls Dial again for each address. Raw dials first try to leave from a
 * port an earlier Listen bound. ConnectionListener runs AcceptLoop as a task and spawns one
 * UpgradeOne per connection, each tracked by a cancellation signal in upgrades_. Finished
 * connections queue in ready_ for Accept, and ready_notify_ wakes waiters whenever ready_ or
 * upgrades_ changes. Close cancels the handshakes, waits for them and closes anything still
 * queued.
 */
#include "libp2p/net/tcp_transport.h"

#include <deque>
#include <string>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "libp2p/log/log.h"

namespace libp2p {
namespace {
constexpr std::string_view kLog = "tcp";

// Name lookups block; they run here so that no I/O thread waits on them.
asio::thread_pool& LookupThreads() {
  // The pool has two threads, built on first use and shared by every transport in the process.
  // Beyond two, lookups wait for a free thread.
  static asio::thread_pool pool(2);
  return pool;
}

// co_spawn wants a result it can default-construct.
using Found = std::optional<divi::Result<std::vector<Multiaddr>>>;

awaitable<Found> ResolveHere(Multiaddr addr, DnsaddrOptions options) { co_return ResolveDns(addr, options); }

awaitable<divi::Result<std::vector<Multiaddr>>> LookUp(Multiaddr addr, DnsaddrOptions options) {
  // The lookup runs on the pool. Awaiting with use_awaitable resumes this coroutine on its own
  // executor, and an exception thrown by ResolveDns is rethrown here.
  Found found = co_await asio::co_spawn(LookupThreads(), ResolveHere(std::move(addr), std::move(options)),
                                        asio::use_awaitable);
  // found holds a value whenever ResolveHere ran to completion.
  co_return std::move(*found);
}
}  // namespace

TcpTransport::TcpTransport(asio::any_io_executor ex, std::shared_ptr<Upgrader> upgrader,
                           TcpTransportOptions options)
    : ex_(std::move(ex)), upgrader_(std::move(upgrader)), options_(options) {}

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> TcpTransport::Dial(const Multiaddr& addr,
                                                                             std::optional<PeerId> expected) {
  // For ".../p2p/<id>", the id must parse and must equal expected when one was given; otherwise
  // the dial fails with kNetAuth. The id then becomes expected, so the upgrade checks it.
  if (auto split = addr.SplitPeerId()) {
    auto named = PeerId::FromString(split->second);
    if (!named) co_return named.error();
    if (expected && !(*expected == *named)) {
      co_return divi::Error(
          fmt::format("{} names another peer than {}", addr.ToString(), expected->ToString()), kNetAuth);
    }
    expected = *named;
  }
  // Only TCP results are kept. For example, a name resolving to one /ip4 and one /ip6 address
  // yields two dials. A single result goes straight back through Dial via DialAny.
  if (IsDnsMultiaddr(addr)) {
    auto found = co_await LookUp(addr, options_.dns);
    if (!found) co_return found.error().Wrap("dns");
    std::vector<Multiaddr> ips;
    for (auto& a : *found) {
      if (IsTcpMultiaddr(a)) ips.push_back(std::move(a));
    }
    if (ips.empty())
      co_return divi::Error(fmt::format("{}: no address found", addr.ToString()), kNetUnsupported);
    co_return co_await DialAny(std::move(ips), std::move(expected));
  }
  auto raw = co_await DialFromListenPort(addr);
  if (!raw) co_return raw.error();
  co_return co_await upgrader_->UpgradeOutbound(std::move(*raw), std::move(expected));
}

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> TcpTransport::DialAny(
    std::vector<Multiaddr> addrs, std::optional<PeerId> expected) {
  if (addrs.empty()) co_return divi::Error("no address to dial", kNetUnsupported);
  if (addrs.size() == 1) co_return co_await Dial(addrs[0], std::move(expected));

  // Race is held by shared_ptr because each attempt and each completion handler keeps it alive.
  // Signals are in a deque because emplace_back keeps references to earlier elements valid, and
  // slots refer to those elements.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : done(ex) {}
    std::shared_ptr<MuxedConnection> winner;
    std::vector<std::string> errors;
    std::deque<asio::cancellation_signal> signals;
    size_t running = 0;
    Notifier done;
  };
  auto race = std::make_shared<Race>(ex_);
  // Attempt i first waits dial_stagger * i. With 250 ms, the third address starts at 500 ms. A
  // dial that finishes after a winner exists is closed. The winner sends terminal cancellation to
  // every other attempt.
  auto attempt = [this, race, expected](size_t i, Multiaddr addr) -> awaitable<void> {
    if (i > 0) {
      asio::steady_timer timer(ex_, options_.dial_stagger * i);
      co_await timer.async_wait(kUseAwaitableTuple);
    }
    if (race->winner) co_return;
    auto conn = co_await Dial(addr, expected);
    if (!conn) {
      race->errors.push_back(conn.error().message());
      co_return;
    }
    if (race->winner) {
      co_await (*conn)->Close();
      co_return;
    }
    race->winner = *conn;
    for (size_t j = 0; j < race->signals.size(); j++) {
      if (j != i) race->signals[j].emit(asio::cancellation_type::terminal);
    }
  };
  for (size_t i = 0; i < addrs.size(); i++) race->signals.emplace_back();
  for (size_t i = 0; i < addrs.size(); i++) {
    // running counts spawned attempts. Each completion handler decrements it and notifies, so the
    // wait below ends only after every attempt has finished, including cancelled ones.
    race->running++;
    asio::co_spawn(ex_, attempt(i, addrs[i]),
                   asio::bind_cancellation_slot(race->signals[i].slot(), [race](std::exception_ptr) {
                     race->running--;
                     race->done.NotifyAll();
                   }));
  }
  while (race->running > 0) co_await race->done.Wait();
  if (race->winner) co_return race->winner;
  // With no winner, the messages of all failed dials are joined with "; ".
  co_return divi::Error(fmt::format("all dials failed: {}", fmt::join(race->errors, "; ")), kNetIo);
}

awaitable<divi::Result<std::unique_ptr<TcpConnection>>> TcpTransport::DialFromListenPort(
    const Multiaddr& addr) {
  auto remote = TcpEndpointFromMultiaddr(addr);
  // At most one listen port is tried: the first of the remote's IP family. A non-timeout failure
  // falls through to an ephemeral port. Nothing is tried from a listen port when reuse_port is off
  // or the address is not an IP TCP address.
  if (options_.reuse_port && remote) {
    for (const auto& l : listen_ports_) {
      if (l.protocol() != remote->protocol()) continue;
      auto any = l.protocol() == asio::ip::tcp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                     : asio::ip::address(asio::ip::address_v6::any());
      auto raw = co_await TcpDial(addr, options_.connect_timeout, asio::ip::tcp::endpoint(any, l.port()));
      // A timeout would only repeat; anything else (the same four-tuple
      // still in TIME_WAIT, say) gets a fresh port.
      if (raw || raw.error().code() == kNetTimeout) co_return raw;
      break;
    }
  }
  co_return co_await TcpDial(addr, options_.connect_timeout);
}

divi::Result<std::shared_ptr<ConnectionListener>> TcpTransport::Listen(const Multiaddr& addr) {
  auto listener = TcpListener::Listen(ex_, addr);
  if (!listener) return listener.error();
  // The port is read from the listener's bound address, so a request for port 0 is recorded with
  // its real port.
  if (auto bound = TcpEndpointFromMultiaddr((*listener)->addr()); bound && bound->port() != 0) {
    listen_ports_.push_back(*bound);
  }
  auto l = std::make_shared<ConnectionListener>(ex_, std::move(*listener), upgrader_, options_);
  // Start calls shared_from_this, so it must run only after make_shared has created the owner.
  l->Start();
  return l;
}

ConnectionListener::ConnectionListener(asio::any_io_executor ex, std::unique_ptr<TcpListener> listener,
                                       std::shared_ptr<Upgrader> upgrader, const TcpTransportOptions& options)
    : ex_(ex),
      listener_(std::move(listener)),
      addr_(listener_->addr()),
      upgrader_(std::move(upgrader)),
      options_(options),
      ready_notify_(ex),
      tasks_(ex) {}

// AcceptLoop receives a shared_ptr to this listener, which keeps it alive for as long as the loop
// runs.
void ConnectionListener::Start() { tasks_.Spawn(ex_, AcceptLoop(shared_from_this())); }

awaitable<void> ConnectionListener::AcceptLoop(std::shared_ptr<ConnectionListener> self) {
  while (!closed_) {
    auto raw = co_await listener_->Accept();
    // After Close, the failed accept ends the loop quietly instead of logging and pausing.
    if (closed_) break;
    if (!raw) {
      log::Warn(kLog, "accept on {} failed: {}", addr_.ToString(), raw.error().message());
      asio::steady_timer pause(ex_, std::chrono::milliseconds(100));  // e.g. out of file descriptors
      co_await pause.async_wait(kUseAwaitableTuple);
      continue;
    }
    // Connections beyond max_inbound_upgrades are closed at once, before any handshake.
    if (upgrades_.size() >= options_.max_inbound_upgrades) {
      log::Debug(kLog, "too many handshakes in progress; dropping {}", (*raw)->remote_addr().ToString());
      (*raw)->Close();
      continue;
    }
    // upgrades_ is a std::list so that `it` stays valid while other entries are erased. The
    // handler erases its own entry and notifies, which lets Close wait until upgrades_ is empty.
    upgrades_.emplace_back();
    auto it = std::prev(upgrades_.end());
    asio::co_spawn(ex_, UpgradeOne(self, std::move(*raw)),
                   asio::bind_cancellation_slot(it->slot(), [self, it](std::exception_ptr) {
                     self->upgrades_.erase(it);
                     self->ready_notify_.NotifyAll();
                   }));
  }
}

awaitable<void> ConnectionListener::UpgradeOne(std::shared_ptr<ConnectionListener> self,
                                               std::unique_ptr<TcpConnection> raw) {
  auto conn = co_await upgrader_->UpgradeInbound(std::move(raw));
  if (!conn) co_return;
  // An upgraded connection is closed instead of queued once the listener is closed or ready_
  // already holds accept_backlog entries, for example 64 of 64.
  if (closed_ || ready_.size() >= options_.accept_backlog) {
    co_await (*conn)->Close();
    co_return;
  }
  ready_.push_back(std::move(*conn));
  ready_notify_.NotifyAll();
}

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> ConnectionListener::Accept() {
  for (;;) {
    // Queued connections are handed out before closed_ is checked. A false return from Wait is
    // reported as cancellation.
    if (!ready_.empty()) {
      auto conn = std::move(ready_.front());
      ready_.pop_front();
      co_return conn;
    }
    if (closed_) co_return divi::Error("listener closed", kNetClosed);
    bool woken = co_await ready_notify_.Wait();
    if (!woken) co_return divi::Error("accept cancelled", kNetCancelled);
  }
}

awaitable<void> ConnectionListener::Close() {
  // Only the first call stops the acceptor and cancels handshakes. Any call still waits for the
  // work to finish.
  if (!closed_) {
    closed_ = true;
    listener_->Close();
    for (auto& signal : upgrades_) signal.emit(asio::cancellation_type::terminal);
  }
  // Join returns once AcceptLoop exits, which happens after the closed acceptor fails its pending
  // accept.
  co_await tasks_.Join();
  // Each UpgradeOne completion handler erases its entry and notifies, so this loop ends when the
  // last handshake is gone.
  while (!upgrades_.empty()) {
    bool woken = co_await ready_notify_.Wait();
    if (!woken) break;
  }
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& conn : ready) co_await conn->Close();
  // The final notify wakes any Accept still waiting, so it sees closed_ and fails.
  ready_notify_.NotifyAll();
}

}  // namespace libp2p
