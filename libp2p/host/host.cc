/*
 * Implements Host: it owns transports, listeners, the connection table, stream handlers and the
 * coroutines it spawns, all on one executor. Listeners feed AcceptLoop, which hands each
 * connection to AddConnection; that records it under its peer, notifies observers and starts
 * StreamAcceptLoop. Inbound streams are negotiated in HandleInbound and passed to the matching
 * handler. Outbound, Connect shares one DialTask per peer among its callers, and NewStream picks a
 * connection, preferring direct over relayed, before negotiating a protocol. Each task goes
 * through Spawn so that Close can cancel and await them, and Close must finish before the host is
 * destroyed.
 */
#include "libp2p/host/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "libp2p/log/log.h"
#include "libp2p/net/async.h"
#include "libp2p/net/errors.h"
#include "libp2p/net/multistream.h"

namespace libp2p {
namespace {

constexpr std::string_view kLog = "host";
// Cap on distinct observed addresses; once it is reached, reports of new addresses are dropped
// while reports for held ones still count.
constexpr size_t kMaxObservedAddrs = 64;

// Lets a TCP ConnectionListener be held as a generic Listener; each call is forwarded unchanged.
class TcpListenerAdapter final : public Listener {
 public:
  explicit TcpListenerAdapter(std::shared_ptr<ConnectionListener> l) : l_(std::move(l)) {}
  Multiaddr addr() const override { return l_->addr(); }
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Accept() override { return l_->Accept(); }
  awaitable<void> Close() override { return l_->Close(); }

 private:
  std::shared_ptr<ConnectionListener> l_;
};

class TcpTransportAdapter final : public Transport {
 public:
  TcpTransportAdapter(asio::any_io_executor ex, std::shared_ptr<Upgrader> upgrader, TcpTransportOptions options)
      : tcp_(std::move(ex), std::move(upgrader), options) {}

  bool CanDial(const Multiaddr& addr) const override {
    // Anything containing p2p-circuit is refused first, whatever else it holds; otherwise plain
    // TCP addresses, or DNS addresses that also carry a tcp component, are accepted.
    return !addr.Has("p2p-circuit") && (IsTcpMultiaddr(addr) || (IsDnsMultiaddr(addr) && addr.Has("tcp")));
  }
  // Listening uses the same address rule as dialling.
  bool CanListen(const Multiaddr& addr) const override { return CanDial(addr); }
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Dial(const PeerId& peer,
                                                                 std::vector<Multiaddr> addrs) override {
    // All candidate addresses and the expected peer go to a single DialAny call.
    return tcp_.DialAny(std::move(addrs), peer);
  }
  divi::Result<std::shared_ptr<Listener>> Listen(const Multiaddr& addr) override {
    auto l = tcp_.Listen(addr);
    if (!l) return l.error();
    // Upcast so the Result holds the generic Listener type.
    return std::shared_ptr<Listener>(std::make_shared<TcpListenerAdapter>(std::move(*l)));
  }

 private:
  TcpTransport tcp_;
};

// The IP addresses of the interfaces that are up, by family. Link-local IPv6
// addresses need a zone to be dialled, so they are left out.
std::vector<std::string> InterfaceIps(bool v6) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure nothing was allocated, so an empty list is returned without freeing anything.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries with no address or on interfaces that are down are skipped.
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // sin_addr is already in network byte order, which is the order address_v4's bytes_type
      // expects.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(asio::ip::address_v4(b).to_string());
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;
      out.push_back(a.to_string());
    }
  }
  freeifaddrs(list);
  // Sorting and deduplicating turns the same IP seen on several interfaces into one entry and
  // gives a stable order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "/ip4/0.0.0.0/tcp/4001" → one address per interface IP.
std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& addr) {
  std::string text = addr.ToString();
  for (auto [prefix, v6] : {std::pair<std::string_view, bool>{"/ip4/0.0.0.0", false}, {"/ip6/::", true}}) {
    if (!text.starts_with(prefix) || (text.size() > prefix.size() && text[prefix.size()] != '/')) continue;
    std::vector<Multiaddr> out;
    for (const auto& ip : InterfaceIps(v6)) {
      // The text after the prefix is kept as it is; an IP whose result does not parse as a
      // multiaddr is skipped.
      auto m = Multiaddr::FromString(fmt::format("/{}/{}{}", v6 ? "ip6" : "ip4", ip, text.substr(prefix.size())));
      if (m) out.push_back(std::move(*m));
    }
    // An unspecified address with no matching interfaces yields an empty list, not the unspecified
    // address itself.
    return out;
  }
  return {addr};
}

template <typename T>
void AppendUnique(std::vector<T>& out, const T& v) {
  // Linear search keeps first-seen order; the cost is quadratic in the list length.
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

class HostImpl final : public Host {
 public:
  // options_ is declared before id_ and upgrader_, so both read the moved-in options; identity
  // must already be set, which NewHost ensures.
  HostImpl(asio::any_io_executor ex, HostOptions options)
      : ex_(std::move(ex)),
        options_(std::move(options)),
        id_(PeerId::FromPublicKey(options_.identity->GetPublic())),
        upgrader_(std::make_shared<Upgrader>(*options_.identity, options_.upgrader)),
        tasks_done_(ex_) {
    if (options_.enable_tcp) {
      transports_.push_back(std::make_shared<TcpTransportAdapter>(ex_, upgrader_, options_.tcp));
    }
    // Records our own key in the peer store; ok() only discards the status.
    peer_store_.AddPubKey(id_, options_.identity->GetPublic()).ok();
  }

  ~HostImpl() override {
    // Tasks capture this, so any task still running would use a destroyed host; the destructor can
    // only log it.
    if (!task_signals_.empty()) {
      log::Error(kLog, "host destroyed with {} tasks running; Close() was not awaited", task_signals_.size());
    }
  }

  const PeerId& id() const override { return id_; }
  const PrivateKey& identity() const override { return *options_.identity; }
  const HostOptions& options() const override { return options_; }
  const asio::any_io_executor& executor() const override { return ex_; }
  PeerStore& peer_store() override { return peer_store_; }
  EventBus& event_bus() override { return bus_; }

  // ---- addresses ----

  divi::Status Listen(const Multiaddr& addr) override {
    // Binds and adopts at once, whereas NewHost binds every address before adopting any.
    auto l = Bind(addr);
    if (!l) return l.error();
    Adopt(std::move(*l));
    return {};
  }

  divi::Result<std::shared_ptr<Listener>> Bind(const Multiaddr& addr) {
    // Once Close has started no listener can be created, so none is left behind after shutdown.
    if (closing_) return divi::Error("host closed", kNetClosed);
    // The first transport that accepts the address is used, and its failure is returned without
    // trying later transports.
    for (const auto& t : transports_) {
      if (!t->CanListen(addr)) continue;
      auto l = t->Listen(addr);
      if (!l) return l.error().Wrap(fmt::format("listen on {}", addr.ToString()));
      return l;
    }
    return divi::Error(fmt::format("no transport listens on {}", addr.ToString()), kNetUnsupported);
  }

  // Notifiees hear of the listener before its accept loop is spawned, and the address change is
  // computed after the listener is in listeners_, so Addrs() includes it.
  void Adopt(std::shared_ptr<Listener> listener) {
    listeners_.push_back(listener);
    log::Info(kLog, "listening on {}", listener->addr().ToString());
    for (const auto& n : Notifiees()) n->Listen(*this, listener->addr());
    Spawn(AcceptLoop(listener));
    SignalAddressChange();
  }

  std::vector<Multiaddr> ListenAddrs() const override {
    std::vector<Multiaddr> out;
    for (const auto& l : listeners_) out.push_back(l->addr());
    return out;
  }

  std::vector<Multiaddr> Addrs() const override {
    std::vector<Multiaddr> out;
    for (const auto& l : listeners_) {
      for (auto& a : ExpandUnspecified(l->addr())) AppendUnique(out, a);
    }
    {
      std::lock_guard lock(mu_);
      for (const auto& [addr, reporters] : observed_) {
        // An observed address is advertised once at least observed_addr_activation distinct peers
        // have reported it, and 0 counts as 1. Example: with activation 3, the third distinct
        // reporter turns it on.
        if (reporters.size() >= std::max<size_t>(options_.observed_addr_activation, 1)) AppendUnique(out, addr);
      }
    }
    // The factory sees interface and observed addresses together, and its result is final, so it
    // may drop or add addresses.
    if (options_.addrs_factory) out = options_.addrs_factory(std::move(out));
    return out;
  }

  std::vector<std::pair<Multiaddr, size_t>> ObservedAddrs() const override {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Multiaddr, size_t>> out;
    for (const auto& [addr, reporters] : observed_) out.emplace_back(addr, reporters.size());
    return out;
  }

  void RecordObservedAddr(const Multiaddr& observed, const PeerId& reporter) override {
    // Only addresses our own transports could be reached on are useful to
    // advertise.
    bool dialable = std::any_of(transports_.begin(), transports_.end(),
                                [&](const auto& t) { return t->CanDial(observed); });
    // Reports about ourselves are ignored, so we cannot confirm our own address.
    if (!dialable || reporter == id_) return;
    bool activated = false;
    {
      std::lock_guard lock(mu_);
      // Peers choose what they report: a bounded table keeps liars from
      // growing it without end.
      if (!observed_.contains(observed) && observed_.size() >= kMaxObservedAddrs) return;
      auto& reporters = observed_[observed];
      // True only on the insert that brings the count exactly to the threshold, so each address is
      // signalled once. Later reporters, or the same peer reporting again, signal nothing.
      activated = reporters.insert(reporter).second &&
                  reporters.size() == std::max<size_t>(options_.observed_addr_activation, 1);
    }
    // Called outside the lock because Addrs() takes mu_ itself.
    if (activated) SignalAddressChange();
  }

  void SignalAddressChange() override {
    // Compares by membership and ignores order; with n current and m advertised addresses this
    // costs n times m.
    auto current = Addrs();
    EvtLocalAddressesUpdated evt;
    for (const auto& a : current) {
      if (std::find(advertised_.begin(), advertised_.end(), a) == advertised_.end()) evt.added.push_back(a);
    }
    for (const auto& a : advertised_) {
      if (std::find(current.begin(), current.end(), a) == current.end()) evt.removed.push_back(a);
    }
    // An unchanged set emits nothing and leaves advertised_ as it is, so repeated calls publish no
    // duplicate events.
    if (evt.added.empty() && evt.removed.empty()) return;
    // Updated before the emit, so a handler that causes another change is diffed against the new
    // set.
    advertised_ = current;
    evt.current = std::move(current);
    bus_.Emit(evt);
  }

  void AddTransport(std::shared_ptr<Transport> transport) override { transports_.push_back(std::move(transport)); }

  // ---- connections ----

  awaitable<divi::Status> Connect(const AddrInfo& info) override {
    if (closing_) co_return divi::Error("host closed", kNetClosed);
    if (info.id == id_) co_return divi::Error("cannot connect to ourselves");
    // The given addresses are stored with a temporary TTL before the existing-connection check, so
    // they are kept even when no dial happens.
    if (!info.addrs.empty()) peer_store_.AddAddrs(info.id, info.addrs, kTempAddrTtl);
    // An open connection, direct or relayed, satisfies Connect without dialling.
    if (BestConnection(info.id)) co_return divi::Status();

    // At most one dial per peer: the first caller creates the PendingDial and spawns DialTask, and
    // later callers wait on it and share its result.
    auto& pending = dials_[info.id];
    if (!pending) {
      pending = std::make_shared<PendingDial>(ex_);
      Spawn(DialTask(info.id, pending));
    }
    // This local copy keeps the PendingDial alive after DialTask erases it from dials_.
    auto dial = pending;
    // finished is checked again after each wake-up. A false Wait ends only this caller with a
    // cancellation error, while the spawned dial keeps running for the others.
    while (!dial->finished) {
      if (!co_await dial->done.Wait()) co_return divi::Error("connect cancelled", kNetCancelled);
    }
    co_return dial->result;
  }

  void AddConnection(std::shared_ptr<MuxedConnection> conn) override {
    // Connections offered during shutdown, or already closed, go to CloseLater and are never
    // tracked.
    if (closing_ || conn->IsClosed()) {
      CloseLater(conn);
      return;
    }
    if (options_.gater && !options_.gater->InterceptSecured(*conn)) {
      log::Debug(kLog, "gater refused connection to {}", conn->remote_peer().ToString());
      CloseLater(conn);
      return;
    }
    bool first = false;
    bool refused = false;
    {
      std::lock_guard lock(mu_);
      // The limit applies only to inbound connections; outbound ones pass regardless, so
      // conn_count_ can exceed max_connections. A value of 0 turns the limit off.
      if (options_.max_connections > 0 && conn->direction() == Direction::kInbound &&
          conn_count_ >= options_.max_connections) {
        refused = true;
      } else {
        auto& list = conns_[conn->remote_peer()];
        list.push_back(conn);
        ++conn_count_;
        // Marks the peer's first tracked connection, which drives the connectedness event.
        first = list.size() == 1;
      }
    }
    if (refused) {
      log::Debug(kLog, "connection limit reached; refusing {}", conn->remote_addr().ToString());
      CloseLater(conn);
      return;
    }
    if (conn->direction() == Direction::kOutbound) {
      // Only for outbound connections is the remote address one we dialled, so only that address
      // is recorded with the connected TTL.
      peer_store_.AddAddr(conn->remote_peer(), conn->remote_addr(), kConnectedAddrTtl);
    }
    log::Debug(kLog, "connected to {} at {} ({})", conn->remote_peer().ToString(), conn->remote_addr().ToString(),
               conn->direction() == Direction::kInbound ? "inbound" : "outbound");
    // The close callback holds a raw pointer rather than the shared_ptr, so the connection does
    // not keep itself alive through its own callback; RemoveConnection finds the entry by pointer
    // value.
    MuxedConnection* raw = conn.get();
    conn->OnClose([this, raw](const divi::Error&) { RemoveConnection(raw); });
    if (conn->IsClosed()) return;  // OnClose already ran and removed it
    for (const auto& n : Notifiees()) n->Connected(*this, conn);
    // Only the first connection emits the event; a second connection to the same peer reaches
    // notifiees but emits nothing.
    if (first) bus_.Emit(EvtPeerConnectednessChanged{conn->remote_peer(), true});
    // Notifiees and subscribers hear of the connection before its stream loop is spawned.
    Spawn(StreamAcceptLoop(conn));
  }

  // Returns the first open direct connection in insertion order, else the first open relayed one,
  // else null; closed entries that are not yet removed are skipped.
  std::shared_ptr<MuxedConnection> BestConnection(const PeerId& peer) const override {
    std::lock_guard lock(mu_);
    auto it = conns_.find(peer);
    if (it == conns_.end()) return nullptr;
    std::shared_ptr<MuxedConnection> relayed;
    for (const auto& c : it->second) {
      if (c->IsClosed()) continue;
      if (!c->IsRelayed()) return c;
      if (!relayed) relayed = c;
    }
    return relayed;
  }

  // A copy taken under the lock, which may include connections that are closed but not yet
  // removed.
  std::vector<std::shared_ptr<MuxedConnection>> ConnsToPeer(const PeerId& peer) const override {
    std::lock_guard lock(mu_);
    auto it = conns_.find(peer);
    if (it == conns_.end()) return {};
    return it->second;
  }

  std::vector<std::shared_ptr<MuxedConnection>> Conns() const override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<MuxedConnection>> out;
    for (const auto& [peer, list] : conns_) out.insert(out.end(), list.begin(), list.end());
    return out;
  }

  std::vector<PeerId> ConnectedPeers() const override {
    std::lock_guard lock(mu_);
    std::vector<PeerId> out;
    // Every key has a non-empty list, because RemoveConnection erases a peer's entry together with
    // its last connection.
    for (const auto& [peer, list] : conns_) out.push_back(peer);
    return out;
  }

  // A peer whose only connections are closed but not yet removed counts as not connected.
  bool IsConnected(const PeerId& peer) const override { return BestConnection(peer) != nullptr; }

  awaitable<void> ClosePeer(const PeerId& peer) override {
    // Closes one at a time over a snapshot; each close reaches RemoveConnection through OnClose
    // without disturbing the copied list.
    for (const auto& c : ConnsToPeer(peer)) co_await c->Close();
  }

  // ---- streams ----

  awaitable<divi::Result<std::shared_ptr<Stream>>> NewStream(const PeerId& peer,
                                                             std::span<const std::string> protocols) override {
    // Copied before the first suspension, since the span's storage belongs to the caller.
    std::vector<std::string> wanted(protocols.begin(), protocols.end());
    auto conn = BestConnection(peer);
    if (!conn) {
      // Built outside the co_await: gcc 12 destroys braced temporaries of a
      // co_await expression twice.
      AddrInfo info{peer, {}};
      // info carries no addresses, so Connect dials only what the peer store already holds.
      if (auto st = co_await Connect(info); !st) co_return st.error();
      conn = BestConnection(peer);
      // The connection may close between Connect returning and this lookup.
      if (!conn) co_return divi::Error(fmt::format("connection to {} lost", peer.ToString()), kNetClosed);
    }
    auto stream = co_await conn->OpenStream();
    if (!stream) co_return stream.error();
    auto agreed = co_await multistream::Select(**stream, wanted, options_.negotiate_timeout);
    // A failed negotiation resets the stream so the remote is not left with a half-open stream.
    if (!agreed) {
      (*stream)->Reset();
      co_return agreed.error();
    }
    (*stream)->SetProtocol(*agreed);
    // Only the agreed protocol is recorded for the peer; the others offered are not recorded at
    // all.
    peer_store_.AddProtocols(peer, std::span<const std::string>(&*agreed, 1));
    co_return std::move(*stream);
  }

  void SetStreamHandler(std::string protocol, StreamHandler handler) override {
    // An empty match makes FindHandler compare the name exactly.
    SetStreamHandlerMatch(protocol, {}, std::move(handler));
  }

  void SetStreamHandlerMatch(std::string protocol, std::function<bool(std::string_view)> match,
                             StreamHandler handler) override {
    bool added = false;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(handlers_.begin(), handlers_.end(),
                             [&](const HandlerEntry& e) { return e.protocol == protocol; });
      // Replacing the handler of a known protocol keeps its place in the order and emits nothing;
      // only a new name is announced.
      if (it == handlers_.end()) {
        handlers_.push_back({protocol, std::move(match), std::move(handler)});
        added = true;
      } else {
        it->match = std::move(match);
        it->handler = std::move(handler);
      }
    }
    // Emitted after the lock is released so that handlers may call back into the host.
    if (added) bus_.Emit(EvtLocalProtocolsUpdated{{protocol}, {}});
  }

  void RemoveStreamHandler(std::string_view protocol) override {
    size_t removed = 0;
    {
      std::lock_guard lock(mu_);
      removed = std::erase_if(handlers_, [&](const HandlerEntry& e) { return e.protocol == protocol; });
    }
    if (removed > 0) bus_.Emit(EvtLocalProtocolsUpdated{{}, {std::string(protocol)}});
  }

  std::vector<std::string> Protocols() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : handlers_) out.push_back(e.protocol);
    return out;
  }

  // ---- notifications and tasks ----

  void Notify(std::shared_ptr<Notifiee> notifiee) override {
    std::lock_guard lock(mu_);
    notifiees_.push_back(std::move(notifiee));
  }

  void StopNotify(const std::shared_ptr<Notifiee>& notifiee) override {
    std::lock_guard lock(mu_);
    std::erase(notifiees_, notifiee);
  }

  // Each task gets a cancellation_signal in a std::list, whose iterators stay valid while other
  // entries are erased, so the completion handler can erase its own entry. The handler logs and
  // swallows any exception, then wakes anyone waiting for tasks to finish. Once closing, it
  // returns false and the task is destroyed without running.
  bool Spawn(awaitable<void> task) override {
    if (closing_) return false;
    task_signals_.emplace_back();
    auto it = std::prev(task_signals_.end());
    asio::co_spawn(ex_, std::move(task),
                   asio::bind_cancellation_slot(it->slot(), [this, it](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log::Debug(kLog, "task ended by exception: {}", ex.what());
                       } catch (...) {
                       }
                     }
                     task_signals_.erase(it);
                     tasks_done_.NotifyAll();
                   }));
    return true;
  }

  // Spawned tasks whose completion handler has not yet run.
  size_t running_tasks() const override { return task_signals_.size(); }

  awaitable<void> Close() override {
    // A second call waits for the first shutdown to finish instead of repeating it; a false Wait
    // ends it early.
    if (closing_) {
      while (!closed_) {
        if (!co_await tasks_done_.Wait()) co_return;
      }
      co_return;
    }
    closing_ = true;
    // Listeners are taken out first so ListenAddrs and Addrs report none during shutdown; clear()
    // leaves the moved-from vector definitely empty.
    auto listeners = std::move(listeners_);
    listeners_.clear();
    for (const auto& l : listeners) {
      co_await l->Close();
      for (const auto& n : Notifiees()) n->ListenClose(*this, l->addr());
    }
    // Tasks are cancelled before connections are closed, and because closing_ is set no new task
    // can be spawned meanwhile.
    for (auto& signal : task_signals_) signal.emit(asio::cancellation_type::terminal);
    // Each close reaches RemoveConnection, whose CloseLater now takes the detached path.
    for (const auto& c : Conns()) co_await c->Close();
    // Waits until every completion handler has erased its entry; a false Wait stops the wait early
    // and the host is still marked closed.
    while (!task_signals_.empty()) {
      if (!co_await tasks_done_.Wait()) break;
    }
    closed_ = true;
    // Wakes any second caller of Close that is looping on closed_.
    tasks_done_.NotifyAll();
    log::Debug(kLog, "host {} closed", id_.ToString());
  }

  bool closed() const override { return closed_; }

 private:
  struct PendingDial {
    explicit PendingDial(const asio::any_io_executor& ex) : done(ex) {}
    // done wakes Connect callers, who read finished and result once it fires.
    Notifier done;
    bool finished = false;
    divi::Status result;
  };

  struct HandlerEntry {
    std::string protocol;
    std::function<bool(std::string_view)> match;
    StreamHandler handler;
  };

  // Used after AddConnection to tell whether the connection was actually kept or was refused or
  // closed.
  bool IsTracked(const std::shared_ptr<MuxedConnection>& conn) const {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn->remote_peer());
    return it != conns_.end() && std::find(it->second.begin(), it->second.end(), conn) != it->second.end();
  }

  // A copy, so notifiee callbacks run without mu_ held and may add or remove notifiees.
  std::vector<std::shared_ptr<Notifiee>> Notifiees() const {
    std::lock_guard lock(mu_);
    return notifiees_;
  }

  void CloseLater(std::shared_ptr<MuxedConnection> conn) {
    if (closing_) {
      // Close() no longer waits for new tasks; a detached close still runs
      // to its end on the executor.
      asio::co_spawn(ex_, conn->Close(), [conn](std::exception_ptr) {});
      return;
    }
    // Otherwise the close is a tracked task that Close() waits for. The connection is passed as a
    // parameter so the coroutine frame owns it until the close ends.
    Spawn([](std::shared_ptr<MuxedConnection> c) -> awaitable<void> { co_await c->Close(); }(std::move(conn)));
  }

  // Looked up by pointer because the OnClose callback holds only the raw pointer; if the entry has
  // already been removed, nothing happens.
  void RemoveConnection(MuxedConnection* raw) {
    std::shared_ptr<MuxedConnection> conn;
    bool last = false;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        auto& list = it->second;
        auto found = std::find_if(list.begin(), list.end(), [raw](const auto& c) { return c.get() == raw; });
        if (found == list.end()) continue;
        conn = *found;
        list.erase(found);
        --conn_count_;
        if (list.empty()) {
          conns_.erase(it);
          last = true;
        }
        break;
      }
    }
    if (!conn) return;
    // The connection's own tasks may still be finishing; whoever drops the
    // last reference must wait for them, which Close() does.
    CloseLater(conn);
    log::Debug(kLog, "disconnected from {} at {}", conn->remote_peer().ToString(), conn->remote_addr().ToString());
    for (const auto& n : Notifiees()) n->Disconnected(*this, conn);
    if (last) {
      // Only when the last connection is gone are the peer's connected-TTL addresses handed to
      // UpdateAddrs with the recently-connected TTL and the disconnect event emitted.
      peer_store_.UpdateAddrs(conn->remote_peer(), kConnectedAddrTtl, kRecentlyConnectedAddrTtl);
      bus_.Emit(EvtPeerConnectednessChanged{conn->remote_peer(), false});
    }
  }

  awaitable<void> AcceptLoop(std::shared_ptr<Listener> listener) {
    for (;;) {
      auto conn = co_await listener->Accept();
      // Any accept error ends the loop for good; the listener is not retried.
      if (!conn) break;
      AddConnection(std::move(*conn));
    }
  }

  awaitable<void> StreamAcceptLoop(std::shared_ptr<MuxedConnection> conn) {
    for (;;) {
      auto stream = co_await conn->AcceptStream();
      if (!stream) break;
      // Each inbound stream gets its own task, so a slow handler does not hold up accepting.
      Spawn(HandleInbound(std::move(*stream)));
    }
  }

  std::optional<StreamHandler> FindHandler(std::string_view protocol) const {
    std::lock_guard lock(mu_);
    for (const auto& e : handlers_) {
      // The first entry in registration order wins. A custom match may claim names other than its
      // own protocol, so an earlier matcher can shadow a later exact name.
      if (e.match ? e.match(protocol) : e.protocol == protocol) return e.handler;
    }
    return std::nullopt;
  }

  awaitable<void> HandleInbound(std::shared_ptr<Stream> stream) {
    // A protocol is accepted during negotiation if any handler would take it.
    auto agreed = co_await multistream::Negotiate(
        *stream, [this](std::string_view p) { return FindHandler(p).has_value(); }, options_.negotiate_timeout,
        [this] { return Protocols(); });
    if (!agreed) {
      log::Debug(kLog, "inbound stream negotiation failed: {}", agreed.error().message());
      stream->Reset();
      co_return;
    }
    // Fetched after the wait, so a handler replaced during negotiation is the one that runs.
    auto handler = FindHandler(*agreed);
    if (!handler) {  // removed while we negotiated
      stream->Reset();
      co_return;
    }
    stream->SetProtocol(*agreed);
    co_await (*handler)(std::move(stream));
  }

  awaitable<divi::Status> DialPeer(const PeerId& peer) {
    // The gater is asked once for the peer and then for each address; addresses it refuses are
    // dropped without an error.
    if (options_.gater && !options_.gater->InterceptPeerDial(peer)) {
      co_return divi::Error(fmt::format("gater refused dialling {}", peer.ToString()));
    }
    std::vector<Multiaddr> addrs;
    for (auto& a : peer_store_.Addrs(peer)) {
      if (!options_.gater || options_.gater->InterceptAddrDial(peer, a)) addrs.push_back(std::move(a));
    }
    // No addresses, or none allowed by the gater, gives an unsupported error without any dial.
    if (addrs.empty()) co_return divi::Error(fmt::format("no addresses for {}", peer.ToString()), kNetUnsupported);
    // Direct addresses first, then relayed ones; each transport gets its own
    // addresses in one go so that it can race them.
    std::stable_partition(addrs.begin(), addrs.end(), [](const Multiaddr& a) { return !a.Has("p2p-circuit"); });
    std::vector<std::string> errors;
    // Two passes over the transports, direct addresses first and then relayed ones, stopping at
    // the first success. Example: with transports T1 and T2 the order is T1 direct, T2 direct, T1
    // relayed, T2 relayed.
    for (bool relayed : {false, true}) {
      for (const auto& t : transports_) {
        std::vector<Multiaddr> mine;
        for (const auto& a : addrs) {
          if (a.Has("p2p-circuit") == relayed && t->CanDial(a)) mine.push_back(a);
        }
        if (mine.empty()) continue;
        auto conn = co_await t->Dial(peer, mine);
        if (!conn) {
          errors.push_back(conn.error().message());
          continue;
        }
        // A connection to a different peer from the one asked for is closed and counted as a
        // failed attempt, and dialling moves on.
        if (!((*conn)->remote_peer() == peer)) {
          co_await (*conn)->Close();
          errors.push_back("dialled peer is " + (*conn)->remote_peer().ToString());
          continue;
        }
        AddConnection(*conn);
        // AddConnection can refuse or close the connection, so success is judged by whether it is
        // in the table afterwards.
        if (!IsTracked(*conn)) co_return divi::Error("connection refused or closed at once", kNetClosed);
        co_return divi::Status();
      }
    }
    // No errors means no transport had any address to try.
    if (errors.empty()) {
      co_return divi::Error(fmt::format("no transport dials the addresses of {}", peer.ToString()),
                            kNetUnsupported);
    }
    // The errors are joined in the order they were tried, separated by "; ".
    co_return divi::Error(fmt::format("dial {}: {}", peer.ToString(), fmt::join(errors, "; ")), kNetIo);
  }

  awaitable<void> DialTask(PeerId peer, std::shared_ptr<PendingDial> pending) {
    // Runs however the task ends, cancellation included.
    struct Finish {
      HostImpl* host;
      PeerId peer;
      std::shared_ptr<PendingDial> pending;
      ~Finish() {
        // A result set by the coroutine body is kept; only an unfinished dial is marked cancelled.
        if (!pending->finished) pending->result = divi::Error("dial cancelled", kNetCancelled);
        pending->finished = true;
        // Erased only if the map still points to this dial, so a newer dial for the same peer is
        // left in place.
        if (auto it = host->dials_.find(peer); it != host->dials_.end() && it->second == pending) {
          host->dials_.erase(it);
        }
        // Notified last, once the result is final and the map entry is gone, so a woken caller
        // that calls Connect again starts a fresh dial.
        pending->done.NotifyAll();
      }
    } finish{this, peer, pending};
    // The timeout covers the whole multi-transport dial, not each attempt.
    auto r = co_await WithTimeout(DialPeer(peer), options_.dial_timeout);
    pending->result = r ? *r : divi::Status(divi::Error(fmt::format("dial {}: timed out", peer.ToString()),
                                                        kNetTimeout));
    pending->finished = true;
  }

  asio::any_io_executor ex_;
  HostOptions options_;
  PeerId id_;
  std::shared_ptr<Upgrader> upgrader_;
  std::vector<std::shared_ptr<Transport>> transports_;
  PeerStore peer_store_;
  EventBus bus_;

  // A std::list, so that each task's completion can erase its own entry through a saved iterator.
  std::list<asio::cancellation_signal> task_signals_;
  Notifier tasks_done_;
  // closing_ blocks new work from the first Close call on, and closed_ is set only once the tasks
  // have finished.
  bool closing_ = false;
  bool closed_ = false;

  std::vector<std::shared_ptr<Listener>> listeners_;
  // The address set last published, which SignalAddressChange diffs against.
  std::vector<Multiaddr> advertised_;
  // Dials in progress, at most one per peer; not guarded by mu_.
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dials_;

  // Guards what other threads may read: connections, handlers, notifiees,
  // observed addresses.
  mutable std::mutex mu_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<MuxedConnection>>> conns_;
  // The total across all peers, kept in step with conns_ by AddConnection and RemoveConnection and
  // compared with max_connections.
  size_t conn_count_ = 0;
  std::vector<HandlerEntry> handlers_;
  std::vector<std::shared_ptr<Notifiee>> notifiees_;
  // For each observed address, the distinct peers that reported it, so repeat reports from one
  // peer count once.
  std::map<Multiaddr, std::set<PeerId>> observed_;
};

}  // namespace

divi::Result<std::unique_ptr<Host>> NewHost(asio::any_io_executor ex, HostOptions options) {
  // Without a configured identity a new Ed25519 key is generated, so the peer ID differs on every
  // start.
  if (!options.identity) {
    auto key = PrivateKey::GenerateEd25519();
    if (!key) return key.error();
    options.identity = std::move(*key);
  }
  auto host = std::make_unique<HostImpl>(ex, std::move(options));
  // Everything is bound before anything runs, so that a failure leaves no
  // task behind that refers to the host.
  std::vector<std::shared_ptr<Listener>> bound;
  for (const auto& addr : host->options().listen_addrs) {
    auto l = host->Bind(addr);
    // On a bind failure, the listeners bound so far are closed in detached coroutines that each
    // hold a reference, and the error is returned before any host task has started.
    if (!l) {
      for (auto& b : bound) asio::co_spawn(ex, b->Close(), [b](std::exception_ptr) {});
      return l.error();
    }
    bound.push_back(std::move(*l));
  }
  // Each Adopt starts an accept loop and signals an address change, so there is one address event
  // per listener at most.
  for (auto& l : bound) host->Adopt(std::move(l));
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace libp2p
