/*
 * Implements DCUtR. Initiate runs on the side that was reached through a relay, started by
 * PunchOnRelayed or HolePunch. It sends CONNECT with our addresses, times the answer, sends SYNC,
 * waits half that round trip and dials. Handle runs on the other side: it answers CONNECT, waits
 * for SYNC and dials at once. Both sides use round modulo the number of addresses, so each round's
 * two dials aim at each other. The running set prevents two punches to one peer at the same time.
 * Any connection that gets through is added to the host.
 */
#include "libp2p/relay/holepunch.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "libp2p/log/log.h"
#include "libp2p/net/errors.h"
#include "libp2p/net/tcp.h"
#include "libp2p/net/upgrader.h"
#include "libp2p/relay/holepunch.pb.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/pb_util.h"
#include "libp2p/relay/relay.h"

namespace libp2p {
namespace {

constexpr std::string_view kLog = "holepunch";
// Addresses one side offers; more are ignored.
constexpr size_t kMaxAddrs = 8;

// Drops a trailing /p2p/<id> and leaves other addresses as they are.
Multiaddr WithoutPeer(const Multiaddr& a) {
  auto split = a.SplitPeerId();
  return split ? split->first : a;
}

}  // namespace

struct HolePunchService::Impl : std::enable_shared_from_this<Impl> {
  Impl(Host& h, HolePunchOptions o)
      : host(h),
        options(std::move(o)),
        upgrader(std::make_shared<Upgrader>(h.identity(), h.options().upgrader)) {}

  Host& host;
  HolePunchOptions options;
  std::shared_ptr<Upgrader> upgrader;
  bool alive = true;
  std::set<PeerId> running;

  // Only non-circuit TCP addresses that also pass the configured filter are used, for both sides'
  // lists.
  bool Usable(const Multiaddr& a) const {
    return !IsRelay(a) && IsTcpMultiaddr(a) && (!options.addr_filter || options.addr_filter(a));
  }

  // Entries are deduplicated after the peer ID is stripped and capped at kMaxAddrs, so observed
  // addresses, which come first, can crowd out our own listen addresses.
  std::vector<Multiaddr> LocalAddrs() const {
    std::vector<Multiaddr> out;
    auto add = [&](const Multiaddr& raw) {
      auto a = WithoutPeer(raw);
      if (out.size() < kMaxAddrs && Usable(a) && std::find(out.begin(), out.end(), a) == out.end())
        out.push_back(a);
    };
    // What others saw us at comes first: behind a NAT that is the address
    // the hole opens on.
    for (const auto& [a, reporters] : host.ObservedAddrs()) add(a);
    for (const auto& a : host.Addrs()) add(a);
    return out;
  }

  // The peer's offer goes through the same filter, deduplication and cap of kMaxAddrs.
  std::vector<Multiaddr> PeerAddrs(const std::vector<Multiaddr>& offered) const {
    std::vector<Multiaddr> out;
    for (const auto& a : offered) {
      auto plain = WithoutPeer(a);
      if (Usable(plain) && std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
      if (out.size() == kMaxAddrs) break;
    }
    return out;
  }

  // Only a best connection that is not relayed counts as direct.
  bool HasDirect(const PeerId& peer) const {
    auto best = host.BestConnection(peer);
    return best && !best->IsRelayed();
  }

  awaitable<divi::Status> Send(Stream& s, holepunch::pb::HolePunch::Type type) {
    holepunch::pb::HolePunch m;
    m.set_type(type);
    // Only CONNECT carries addresses; SYNC goes out empty.
    if (type == holepunch::pb::HolePunch::CONNECT) {
      for (const auto& a : LocalAddrs()) m.add_obsaddrs(relay_pb::AsPbBytes(a.bytes()));
    }
    auto bytes = relay_pb::Serialize(m);
    co_return co_await WriteRelayMessage(s, bytes);
  }

  awaitable<divi::Result<std::vector<Multiaddr>>> Receive(Stream& s, holepunch::pb::HolePunch::Type want) {
    // Two layers: the outer one is empty on timeout, and the inner one holds the read's own error.
    auto in = co_await WithTimeout(ReadRelayMessage(s), options.message_timeout);
    if (!in) co_return divi::Error("hole punch message timed out", kNetTimeout);
    if (!*in) co_return in->error();
    co_return relay_msg::ParseHolePunch(**in, want);
  }

  // The TCP port we listen on for the address's family: dials leave from
  // it, so that they go out through the mapping the peer dials back to.
  std::optional<asio::ip::tcp::endpoint> LocalEndpoint(const Multiaddr& remote) const {
    auto r = TcpEndpointFromMultiaddr(remote);
    if (!r) return std::nullopt;
    for (const auto& l : host.ListenAddrs()) {
      auto e = TcpEndpointFromMultiaddr(l);
      // protocol() separates IPv4 from IPv6. The first listen address of the matching family
      // supplies the port, bound on the wildcard address.
      if (!e || e->protocol() != r->protocol()) continue;
      auto any = e->address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::address(asio::ip::address_v6::any());
      return asio::ip::tcp::endpoint(any, e->port());
    }
    return std::nullopt;
  }

  // One simultaneous open. Whichever SYN got through first, the side that
  // was dialled through the relay and started the exchange secures the
  // connection as the responder (it acts as the multistream-select server),
  // the other side as the initiator. The other implementations do the same,
  // and it is what a peer whose dial lands on our listener expects: its
  // listener answers as responder, so our dial must be the initiator.
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> DialOne(PeerId peer, Multiaddr addr,
                                                                    bool as_client) {
    auto raw = co_await TcpDial(addr, options.dial_timeout, LocalEndpoint(addr));
    if (!raw) co_return raw.error();
    // A placeholder error that one of the branches below always replaces.
    divi::Result<std::shared_ptr<MuxedConnection>> conn = divi::Error("not upgraded");
    if (as_client) {
      conn = co_await upgrader->UpgradeOutbound(std::move(*raw), peer);
    } else {
      conn = co_await upgrader->UpgradeInbound(std::move(*raw));
    }
    if (!conn) co_return conn.error();
    // An inbound upgrade does not check which peer answered, so the identity is checked here for
    // both directions.
    if (!((*conn)->remote_peer() == peer)) {
      co_await (*conn)->Close();
      co_return divi::Error("hole punch reached another peer", kNetAuth);
    }
    co_return conn;
  }

  // Both sides take the same turn through the other's addresses, one per
  // round, so that each round's two dials meet.
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> DialPunch(PeerId peer,
                                                                      const std::vector<Multiaddr>& addrs,
                                                                      int round, bool as_client) {
    // For 3 addresses, rounds 0, 1, 2, 3 pick indexes 0, 1, 2, 0. Initiate passes attempt - 1 and
    // Handle passes its round, both starting at 0.
    const auto& addr = addrs[static_cast<size_t>(round) % addrs.size()];
    auto r = co_await WithTimeout(DialOne(peer, addr, as_client), options.dial_timeout);
    if (!r) co_return divi::Error(fmt::format("hole punch to {}: timed out", addr.ToString()), kNetTimeout);
    co_return std::move(*r);
  }

  awaitable<divi::Status> Initiate(PeerId peer) {
    // An existing direct connection counts as success, and no stream is opened.
    if (HasDirect(peer)) co_return divi::Status();
    if (running.contains(peer)) co_return divi::Error("hole punch already running");
    running.insert(peer);
    // The destructor removes the peer from running on every co_return below. It holds a raw this,
    // which the callers keep alive through their shared_ptr copies.
    struct Done {
      Impl* self;
      PeerId peer;
      ~Done() { self->running.erase(peer); }
    } done{this, peer};

    auto opened = co_await host.NewStream(peer, std::string(kDcutrProtocol));
    if (!opened) co_return opened.error().Wrap("open hole punch stream");
    auto s = *opened;
    auto started = Clock::now();
    divi::Error last("no attempt made");
    // Each attempt sends CONNECT again, matching one round of Handle's loop; alive is checked
    // before each round.
    for (int attempt = 1; attempt <= options.attempts && alive; attempt++) {
      if (auto st = co_await Send(*s, holepunch::pb::HolePunch::CONNECT); !st) co_return st.error();
      auto sent = Clock::now();
      auto answer = co_await Receive(*s, holepunch::pb::HolePunch::CONNECT);
      if (!answer) {
        s->Reset();
        co_return answer.error();
      }
      // The round trip runs from our CONNECT to the peer's answer. Waiting half of it after SYNC,
      // for example 40 ms of 80 ms, starts our dial about when the SYNC reaches the peer and its
      // dial starts.
      auto rtt = Clock::now() - sent;
      auto theirs = PeerAddrs(*answer);
      if (theirs.empty()) {
        co_await s->Close();
        co_return divi::Error(fmt::format("{} offers no address to punch to", peer.ToString()));
      }
      if (auto st = co_await Send(*s, holepunch::pb::HolePunch::SYNC); !st) co_return st.error();
      {
        asio::steady_timer half(host.executor(), rtt / 2);
        co_await half.async_wait(kUseAwaitableTuple);
      }
      // As the side reached through the relay we secure as responder, as described above DialOne.
      auto conn = co_await DialPunch(peer, theirs, attempt - 1, false);
      if (conn) {
        co_await s->Close();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        log::Info(kLog, "direct connection to {} at {} after {} attempt(s), {} ms", peer.ToString(),
                  (*conn)->remote_addr().ToString(), attempt, ms);
        host.AddConnection(std::move(*conn));
        co_return divi::Status();
      }
      // Only the last attempt's error is returned if every round fails.
      last = conn.error();
      log::Debug(kLog, "hole punch to {} attempt {} failed: {}", peer.ToString(), attempt, last.message());
    }
    co_await s->Close();
    co_return last;
  }

  awaitable<void> Handle(std::shared_ptr<Stream> s) {
    auto conn = s->connection();
    if (!conn || !conn->IsRelayed()) {  // only a relayed peer has a reason to punch
      s->Reset();
      co_return;
    }
    PeerId peer = conn->remote_peer();
    for (int round = 0; round < options.attempts && alive; round++) {
      auto connect = co_await Receive(*s, holepunch::pb::HolePunch::CONNECT);
      if (!connect) {
        // EOF means the initiator closed the stream, for example after succeeding, so there is
        // nothing to reset.
        if (connect.error().code() != kNetEof) s->Reset();
        co_return;
      }
      auto theirs = PeerAddrs(*connect);
      if (auto st = co_await Send(*s, holepunch::pb::HolePunch::CONNECT); !st) co_return;
      auto sync = co_await Receive(*s, holepunch::pb::HolePunch::SYNC);
      if (!sync) {
        s->Reset();
        co_return;
      }
      // With no usable address this round is skipped without dialling, but the message exchange
      // stays in step.
      if (theirs.empty()) continue;
      // A retry after our dial already got through: nothing left to punch.
      if (HasDirect(peer)) break;
      // This side dials as soon as SYNC arrives; the initiator waited half the round trip to
      // match.
      auto direct = co_await DialPunch(peer, theirs, round, true);
      if (direct) {
        log::Info(kLog, "direct connection to {} at {}", peer.ToString(),
                  (*direct)->remote_addr().ToString());
        host.AddConnection(std::move(*direct));
        co_await s->Close();
        co_return;
      }
      log::Debug(kLog, "hole punch from {} failed: {}", peer.ToString(), direct.error().message());
    }
    co_await s->Close();
  }
};

namespace {

class PunchOnRelayed final : public Notifiee {
 public:
  explicit PunchOnRelayed(std::weak_ptr<HolePunchService::Impl> impl) : impl_(std::move(impl)) {}
  void Connected(Host& host, const std::shared_ptr<MuxedConnection>& conn) override {
    // Only the side that accepted a relayed connection starts the punch; the side that dialled
    // through the relay answers it in Handle.
    if (!conn->IsRelayed() || conn->direction() != Direction::kInbound) return;
    auto impl = impl_.lock();
    if (!impl || !impl->alive) return;
    // Passing impl as an argument keeps the Impl alive for the coroutine, which Initiate's raw
    // this pointer relies on.
    host.Spawn([](std::shared_ptr<HolePunchService::Impl> impl, PeerId peer) -> awaitable<void> {
      auto st = co_await impl->Initiate(peer);
      if (!st) log::Debug(kLog, "no direct connection to {}: {}", peer.ToString(), st.error().message());
    }(impl, conn->remote_peer()));
  }

 private:
  std::weak_ptr<HolePunchService::Impl> impl_;
};

}  // namespace

HolePunchService::HolePunchService(Host& host, HolePunchOptions options)
    : impl_(std::make_shared<Impl>(host, std::move(options))) {
  std::weak_ptr<Impl> weak = impl_;
  host.SetStreamHandler(std::string(kDcutrProtocol), [weak](std::shared_ptr<Stream> s) -> awaitable<void> {
    auto impl = weak.lock();
    if (!impl || !impl->alive) {
      s->Reset();
      co_return;
    }
    co_await impl->Handle(std::move(s));
  });
  notifiee_ = std::make_shared<PunchOnRelayed>(weak);
  host.Notify(notifiee_);
}

// Clearing alive stops running loops at their next check; removing the notifiee stops new punches
// from starting.
HolePunchService::~HolePunchService() {
  impl_->alive = false;
  impl_->host.StopNotify(notifiee_);
  if (!impl_->host.closed()) impl_->host.RemoveStreamHandler(kDcutrProtocol);
}

awaitable<divi::Status> HolePunchService::HolePunch(const PeerId& peer) {
  auto impl = impl_;
  // The copy keeps the Impl alive for the whole coroutine.
  co_return co_await impl->Initiate(peer);
}

std::vector<Multiaddr> HolePunchService::LocalAddrs() const { return impl_->LocalAddrs(); }

}  // namespace libp2p
