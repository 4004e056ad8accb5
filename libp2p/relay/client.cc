/*
 * Implements the circuit relay v2 client on one host. Reserve sends a RESERVE hop message and
 * turns the relay's answer into a RelayReservation. DialCircuit sends a CONNECT hop message, wraps
 * the open hop stream in a CircuitConnection and secures it as initiator. HandleStop takes stop
 * streams that relays open, answers them, secures the stream as responder and adds the result to
 * the host. One Impl is shared by the client, the stop handler and CircuitTransport; the last two
 * hold weak pointers and check alive, so they refuse work once the RelayClient is gone.
 */
#include "libp2p/relay/client.h"

#include <fmt/format.h>

#include "libp2p/log/log.h"
#include "libp2p/net/errors.h"
#include "libp2p/net/upgrader.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/pb_util.h"

namespace libp2p {
namespace {

constexpr std::string_view kLog = "relay-client";
constexpr auto kMessageTimeout = std::chrono::seconds(30);

// "<relay transport address>/p2p/<relay>/p2p-circuit": how a connection
// through that relay connection is addressed.
Multiaddr CircuitAddrOver(const MuxedConnection& relay_conn) {
  // The relay connection's remote address may already end in /p2p/<relay>; stripping it first
  // keeps the peer ID from appearing twice, so "/ip4/a/tcp/1/p2p/R" becomes
  // "/ip4/a/tcp/1/p2p/R/p2p-circuit".
  auto base = relay_conn.remote_addr();
  if (base.SplitPeerId()) base = base.SplitPeerId()->first;
  auto m = Multiaddr::FromString(
      fmt::format("{}/p2p/{}/p2p-circuit", base.ToString(), relay_conn.remote_peer().ToString()));
  // A string that fails to parse gives an empty Multiaddr rather than an error.
  return m ? *m : Multiaddr();
}

awaitable<divi::Result<Bytes>> ReadWithTimeout(Stream& s) {
  // An empty outer result means the timeout fired; otherwise the read's own result, error or not,
  // is passed on unchanged.
  auto r = co_await WithTimeout(ReadRelayMessage(s), kMessageTimeout);
  if (!r) co_return divi::Error("relay message timed out", kNetTimeout);
  co_return std::move(*r);
}

}  // namespace

// Addresses that are already circuits are skipped. An address carrying a peer ID is kept only if
// that ID is this relay, and then gets just "/p2p-circuit"; a bare one gets
// "/p2p/<relay>/p2p-circuit". For relay R, "/ip4/a/tcp/1" and "/ip4/a/tcp/1/p2p/R" both yield
// "/ip4/a/tcp/1/p2p/R/p2p-circuit", the duplicate is dropped, and ".../p2p/X" yields nothing.
std::vector<Multiaddr> RelayedAddrs(const RelayReservation& reservation) {
  std::vector<Multiaddr> out;
  auto suffix = Multiaddr::FromString(fmt::format("/p2p/{}/p2p-circuit", reservation.relay.ToString()));
  auto circuit = Multiaddr::FromString("/p2p-circuit");
  for (const auto& a : reservation.addrs) {
    if (IsRelay(a)) continue;
    Multiaddr m;
    if (auto split = a.SplitPeerId()) {
      if (split->second != reservation.relay.ToString()) continue;
      m = a.Encapsulate(*circuit);
    } else {
      m = a.Encapsulate(*suffix);
    }
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  return out;
}

struct RelayClient::Impl : std::enable_shared_from_this<Impl> {
  // A separate Upgrader built from the host's identity and upgrader options secures circuit
  // streams the way raw transport connections are secured.
  explicit Impl(Host& h)
      : host(h), upgrader(std::make_shared<Upgrader>(h.identity(), h.options().upgrader)) {}

  Host& host;
  std::shared_ptr<Upgrader> upgrader;
  // Cleared by ~RelayClient; the stop handler, CircuitTransport and HandleStop test it before
  // acting.
  bool alive = true;

  // Ends the connection when the relay's time limit runs out.
  void ArmLimit(const std::shared_ptr<MuxedConnection>& conn, const RelayLimit& limit) {
    // Without a duration limit no timer is armed, and the connection lasts until something else
    // closes it.
    if (!limit.duration_seconds) return;
    auto timer =
        std::make_shared<asio::steady_timer>(host.executor(), std::chrono::seconds(*limit.duration_seconds));
    // Cancelling on close makes the waiting coroutine return early and release its hold on the
    // connection.
    conn->OnClose([timer](const divi::Error&) { timer->cancel(); });
    host.Spawn(
        [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<MuxedConnection> c) -> awaitable<void> {
          // Timer and connection are passed as arguments rather than captured, so the coroutine
          // frame owns copies that live for the whole wait.
          auto [ec] = co_await t->async_wait(kUseAwaitableTuple);
          if (ec || c->IsClosed()) co_return;
          log::Debug(kLog, "relayed connection to {} reached its time limit", c->remote_peer().ToString());
          co_await c->Close();
        }(timer, conn));
  }

  awaitable<divi::Result<RelayReservation>> Reserve(AddrInfo relay) {
    // Connecting first means NewStream has a connection to open the hop stream on.
    if (auto st = co_await host.Connect(relay); !st) co_return st.error().Wrap("connect to relay");
    auto stream = co_await host.NewStream(relay.id, std::string(kRelayHopProtocol));
    if (!stream) co_return stream.error().Wrap("open hop stream");
    auto& s = **stream;
    circuit::pb::HopMessage req;
    req.set_type(circuit::pb::HopMessage::RESERVE);
    auto out = relay_pb::Serialize(req);
    if (auto st = co_await WriteRelayMessage(s, out); !st) co_return st.error();
    auto in = co_await ReadWithTimeout(s);
    if (!in) {
      s.Reset();
      co_return in.error().Wrap("read reservation");
    }
    auto resp = relay_msg::ParseHopAnswer(*in);
    if (!resp) {
      s.Reset();
      co_return divi::Error("relay sent a malformed reservation answer", kNetProtocol);
    }
    // The exchange is finished whether or not the relay agreed, so the stream is closed before the
    // status is checked.
    co_await s.Close();
    if (resp->status != circuit::pb::OK) {
      co_return divi::Error(fmt::format("reservation refused: {}", circuit::pb::Status_Name(resp->status)));
    }
    // An OK status without a reservation body counts as a protocol error.
    if (!resp->has_reservation) co_return divi::Error("relay sent no reservation", kNetProtocol);
    RelayReservation r;
    r.relay = relay.id;
    r.expire_unix = resp->expire_unix;
    r.addrs = std::move(resp->addrs);
    // The address we reached the relay at works too.
    auto conn = (*stream)->connection();
    if (conn && !conn->IsRelayed()) {
      auto reached = conn->remote_addr();
      if (std::find(r.addrs.begin(), r.addrs.end(), reached) == r.addrs.end())
        r.addrs.insert(r.addrs.begin(), reached);
    }
    r.limit = resp->limit;
    co_return r;
  }

  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> DialCircuit(PeerId peer, Multiaddr addr) {
    if (!IsRelay(addr)) co_return divi::Error(fmt::format("not a circuit address: {}", addr.ToString()));
    // Whatever follows p2p-circuit can only name the destination.
    auto relay_part = addr.Decapsulate("p2p-circuit");
    std::string text = addr.ToString();
    // Relies on relay_part's text being a prefix of the full address's text.
    std::string tail = text.substr(relay_part.ToString().size() + std::string_view("/p2p-circuit").size());
    if (!tail.empty() && tail != "/p2p/" + peer.ToString()) {
      co_return divi::Error(fmt::format("{} does not lead to {}", text, peer.ToString()), kNetUnsupported);
    }
    // The part before p2p-circuit must end in /p2p/<relay>; if nothing precedes it, the relay is
    // given no address here.
    auto split = relay_part.SplitPeerId();
    if (!split) co_return divi::Error(fmt::format("{} names no relay", text), kNetUnsupported);
    auto relay_id = PeerId::FromString(split->second);
    if (!relay_id) co_return relay_id.error();
    // A circuit through ourselves or through the target itself is refused.
    if (*relay_id == host.id() || *relay_id == peer)
      co_return divi::Error("circuit through itself", kNetUnsupported);

    AddrInfo relay{*relay_id, {}};
    if (!split->first.empty()) relay.addrs.push_back(split->first);
    if (auto st = co_await host.Connect(relay); !st) co_return st.error().Wrap("connect to relay");
    auto stream = co_await host.NewStream(*relay_id, std::string(kRelayHopProtocol));
    if (!stream) co_return stream.error().Wrap("open hop stream");
    auto s = *stream;
    circuit::pb::HopMessage req;
    req.set_type(circuit::pb::HopMessage::CONNECT);
    req.mutable_peer()->set_id(relay_pb::AsPbBytes(peer.bytes()));
    auto out = relay_pb::Serialize(req);
    if (auto st = co_await WriteRelayMessage(*s, out); !st) co_return st.error();
    auto in = co_await ReadWithTimeout(*s);
    if (!in) {
      s->Reset();
      co_return in.error().Wrap("relay connect");
    }
    auto resp = relay_msg::ParseHopAnswer(*in);
    if (!resp) {
      s->Reset();
      co_return divi::Error("relay sent a malformed connect answer", kNetProtocol);
    }
    if (resp->status != circuit::pb::OK) {
      s->Reset();
      co_return divi::Error(
          fmt::format("relay refused the circuit: {}", circuit::pb::Status_Name(resp->status)));
    }
    RelayLimit limit = resp->limit;
    // The new connection's remote address is "<relay address>/p2p/<relay>/p2p-circuit"; its local
    // address is the bare "/p2p-circuit".
    auto remote = CircuitAddrOver(*s->connection());
    auto raw = std::make_unique<CircuitConnection>(s, *Multiaddr::FromString("/p2p-circuit"), remote, limit);
    // Passing the expected peer makes the handshake prove the far end is that peer and not just
    // whoever the relay connected.
    auto conn = co_await upgrader->UpgradeOutbound(std::move(raw), peer);
    if (!conn) co_return conn.error();
    // The time limit is armed before returning, so it applies however the caller goes on to use
    // the connection.
    ArmLimit(*conn, limit);
    log::Debug(kLog, "relayed connection to {} via {}", peer.ToString(), relay_id->ToString());
    co_return conn;
  }

  // A relay opens this stream to deliver a circuit that another peer requested to us.
  awaitable<void> HandleStop(std::shared_ptr<Stream> s) {
    auto in = co_await ReadWithTimeout(*s);
    if (!in) {
      s->Reset();
      co_return;
    }
    // Writes one STATUS message carrying the given status on the stop stream.
    auto answer = [&](circuit::pb::Status status) -> awaitable<divi::Status> {
      circuit::pb::StopMessage resp;
      resp.set_type(circuit::pb::StopMessage::STATUS);
      resp.set_status(status);
      auto bytes = relay_pb::Serialize(resp);
      co_return co_await WriteRelayMessage(*s, bytes);
    };
    // Malformed or unexpected requests come back with a non-OK status, which is echoed to the
    // relay before the reset.
    auto req = relay_msg::ParseStopRequest(*in);
    if (req.status != circuit::pb::OK) {
      co_await answer(req.status);
      s->Reset();
      co_return;
    }
    // src is set whenever the status is OK, which is the only case that reaches here.
    auto src = std::move(req.src);
    if (auto st = co_await answer(circuit::pb::OK); !st) {
      s->Reset();
      co_return;
    }
    RelayLimit limit = req.limit;
    auto relay_conn = s->connection();
    auto remote = CircuitAddrOver(*relay_conn);
    auto raw = std::make_unique<CircuitConnection>(s, *Multiaddr::FromString("/p2p-circuit"), remote, limit);
    // The dialling side is the initiator, so the incoming circuit is secured as responder.
    auto conn = co_await upgrader->UpgradeInbound(std::move(raw));
    if (!conn) {
      log::Debug(kLog, "relayed connection from {} failed: {}", src->ToString(), conn.error().message());
      co_return;
    }
    // The relay only vouches for the peer's name; the handshake proves it.
    if (!((*conn)->remote_peer() == *src)) {
      log::Warn(kLog, "relayed peer claimed to be {} but is {}", src->ToString(),
                (*conn)->remote_peer().ToString());
      co_await (*conn)->Close();
      co_return;
    }
    // The client may have been destroyed during the upgrade; the connection is then closed, not
    // handed to the host.
    if (!alive) {
      co_await (*conn)->Close();
      co_return;
    }
    ArmLimit(*conn, limit);
    log::Debug(kLog, "relayed connection from {} via {}", src->ToString(),
               relay_conn->remote_peer().ToString());
    // Unlike DialCircuit, which returns its connection, an inbound circuit is added to the host
    // here.
    host.AddConnection(std::move(*conn));
  }
};

namespace {

// Lets the host dial circuit addresses. It never listens, because a relayed address comes from a
// reservation, not a listener.
class CircuitTransport final : public Transport {
 public:
  explicit CircuitTransport(std::weak_ptr<RelayClient::Impl> impl) : impl_(std::move(impl)) {}
  bool CanDial(const Multiaddr& addr) const override { return IsRelay(addr); }
  bool CanListen(const Multiaddr&) const override { return false; }
  awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Dial(const PeerId& peer,
                                                                 std::vector<Multiaddr> addrs) override {
    std::vector<std::string> errors;
    // Addresses are tried in order and the first success wins; each failure's message is kept for
    // the combined error. With no addresses the result is an error with an empty list.
    for (const auto& a : addrs) {
      // Locking again for each attempt means a client destroyed between attempts stops the loop.
      auto impl = impl_.lock();
      if (!impl || !impl->alive) co_return divi::Error("relay client gone", kNetClosed);
      auto conn = co_await impl->DialCircuit(peer, a);
      if (conn) co_return conn;
      errors.push_back(conn.error().message());
    }
    co_return divi::Error(fmt::format("relay dials failed: {}", fmt::join(errors, "; ")), kNetIo);
  }
  divi::Result<std::shared_ptr<Listener>> Listen(const Multiaddr& addr) override {
    return divi::Error("circuit addresses are reserved, not listened on", kNetUnsupported);
  }

 private:
  std::weak_ptr<RelayClient::Impl> impl_;
};

}  // namespace

// The handler and transport get only weak pointers, so the host does not keep the Impl alive.
RelayClient::RelayClient(Host& host) : impl_(std::make_shared<Impl>(host)) {
  std::weak_ptr<Impl> weak = impl_;
  host.SetStreamHandler(std::string(kRelayStopProtocol),
                        [weak](std::shared_ptr<Stream> s) -> awaitable<void> {
                          auto impl = weak.lock();
                          if (!impl || !impl->alive) {
                            s->Reset();
                            co_return;
                          }
                          co_await impl->HandleStop(std::move(s));
                        });
  host.AddTransport(std::make_shared<CircuitTransport>(weak));
}

// alive is cleared first so that coroutines still holding the Impl stop. The transport stays
// registered but answers kNetClosed from then on.
RelayClient::~RelayClient() {
  impl_->alive = false;
  if (!impl_->host.closed()) impl_->host.RemoveStreamHandler(kRelayStopProtocol);
}

// Copying impl_ keeps the Impl alive for the whole coroutine even if the RelayClient is destroyed
// mid-call.
awaitable<divi::Result<RelayReservation>> RelayClient::Reserve(const AddrInfo& relay) {
  auto impl = impl_;
  co_return co_await impl->Reserve(relay);
}

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> RelayClient::DialCircuit(const PeerId& peer,
                                                                                   const Multiaddr& addr) {
  auto impl = impl_;
  // Same lifetime reason as in Reserve.
  co_return co_await impl->DialCircuit(peer, addr);
}

}  // namespace libp2p
