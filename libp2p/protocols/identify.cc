/*
 * Converts Identify messages to and from protobuf and runs the identify exchange on host
 * connections. Stream handlers answer requests and receive pushes, a notifiee starts one run per
 * new connection, and IdentifyWait callers share that run through the runs map. Changes to local
 * addresses or protocols trigger one delayed push to peers that support it. Callbacks hold only a
 * weak pointer to Impl, while spawned coroutines hold a strong one, so Impl may outlive the
 * service.
 */
#include "libp2p/protocols/identify.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "libp2p/log/log.h"
#include "libp2p/net/msgio.h"
#include "libp2p/net/multistream.h"
#include "libp2p/protocols/identify.pb.h"
#include "libp2p/protocols/stream_util.h"

namespace libp2p {
namespace {

constexpr std::string_view kLog = "identify";

// Items of a that are absent from b, in a's order: a = {x, y, z} and b = {y} gives {x, z}.
std::vector<std::string> Minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  }
  return out;
}

}  // namespace

divi::Result<IdentifyMessage> ParseIdentify(BytesView data) {
  identify::pb::Identify pb;
  if (!pb.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return divi::Error("identify: malformed message", kNetProtocol);
  }
  IdentifyMessage m;
  if (pb.has_protocolversion()) m.protocol_version = pb.protocolversion();
  if (pb.has_agentversion()) m.agent_version = pb.agentversion();
  if (pb.has_publickey()) {
    auto key = PublicKey::Unmarshal(AsBytes(pb.publickey()));
    if (!key) return key.error().Wrap("identify: public key");
    m.public_key = std::move(*key);
  }
  // The list is set whenever the wire held any address, even if none parsed, so it can be present
  // and empty.
  if (pb.listenaddrs_size() > 0) {
    m.listen_addrs.emplace();
    for (const auto& raw : pb.listenaddrs()) {
      if (auto addr = Multiaddr::FromBytes(AsBytes(raw))) m.listen_addrs->push_back(std::move(*addr));
    }
  }
  if (pb.has_observedaddr()) {
    if (auto addr = Multiaddr::FromBytes(AsBytes(pb.observedaddr()))) m.observed_addr = std::move(*addr);
  }
  // An empty protocol list is never encoded, so it parses back as absent.
  if (pb.protocols_size() > 0) m.protocols.emplace(pb.protocols().begin(), pb.protocols().end());
  return m;
}

Bytes EncodeIdentify(const IdentifyMessage& m) {
  identify::pb::Identify pb;
  if (m.protocol_version) pb.set_protocolversion(*m.protocol_version);
  if (m.agent_version) pb.set_agentversion(*m.agent_version);
  if (m.public_key) {
    auto key = m.public_key->Marshal();
    pb.set_publickey(std::string(AsString(key)));
  }
  if (m.listen_addrs) {
    for (const auto& a : *m.listen_addrs) pb.add_listenaddrs(std::string(AsString(a.bytes())));
  }
  if (m.observed_addr) pb.set_observedaddr(std::string(AsString(m.observed_addr->bytes())));
  if (m.protocols) {
    for (const auto& p : *m.protocols) pb.add_protocols(p);
  }
  std::string out = pb.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

struct IdentifyService::Impl : std::enable_shared_from_this<Impl> {
  // One run per connection: the coroutine writes result and sets finished, and waiters block on
  // done until finished is true. result starts as an error, so it is never unset.
  struct Run {
    explicit Run(const asio::any_io_executor& ex) : done(ex) {}
    Notifier done;
    bool finished = false;
    divi::Result<IdentifyMessage> result = divi::Error("identify not finished");
  };

  // Holds Impl weakly, so callbacks after its destruction do nothing. A disconnect drops the map
  // entry, while the run lives on in its coroutine and in any waiters.
  struct ConnWatcher : Notifiee {
    std::weak_ptr<Impl> impl;
    void Connected(Host& host, const std::shared_ptr<MuxedConnection>& conn) override {
      if (auto i = impl.lock()) i->Start(conn);
    }
    void Disconnected(Host& host, const std::shared_ptr<MuxedConnection>& conn) override {
      if (auto i = impl.lock()) i->runs.erase(conn.get());
    }
  };

  explicit Impl(Host& h) : host(h) {}

  // Returns the existing run for conn, or creates and spawns one. If the host refuses the spawn,
  // the run ends at once with a closed error so waiters never block.
  std::shared_ptr<Run> Start(const std::shared_ptr<MuxedConnection>& conn) {
    auto& run = runs[conn.get()];
    if (!run) {
      run = std::make_shared<Run>(host.executor());
      if (!host.Spawn(IdentifyConn(shared_from_this(), conn, run))) {
        run->result = divi::Error("host closed", kNetClosed);
        run->finished = true;
      }
    }
    return run;
  }

  static awaitable<void> IdentifyConn(std::shared_ptr<Impl> self, std::shared_ptr<MuxedConnection> conn,
                                      std::shared_ptr<Run> run) {
    // Marks the run finished and wakes the waiters however the coroutine ends, even if its frame
    // is destroyed mid-await.
    struct Finish {
      std::shared_ptr<Run> run;
      ~Finish() {
        run->finished = true;
        run->done.NotifyAll();
      }
    } finish{run};
    run->result = co_await self->Request(conn);
    if (!run->result.ok()) {
      log::Debug(kLog, "identify {} failed: {}", conn->remote_peer().ToString(), run->result.error().message());
      self->host.event_bus().Emit(EvtIdentifyFailed{conn->remote_peer(), run->result.error()});
    }
  }

  // Negotiates on a new stream within the host's timeout, then reads until the peer closes. The
  // stream is closed before the read result is checked, so a failed read still releases it; a
  // failed negotiation resets the stream instead.
  awaitable<divi::Result<IdentifyMessage>> Request(std::shared_ptr<MuxedConnection> conn) {
    auto stream = co_await conn->OpenStream();
    if (!stream) co_return stream.error();
    const std::string protocols[] = {std::string(kIdentifyProtocol)};
    auto agreed = co_await multistream::Select(**stream, protocols, host.options().negotiate_timeout);
    if (!agreed) {
      (*stream)->Reset();
      co_return agreed.error();
    }
    (*stream)->SetProtocol(*agreed);
    auto message = co_await ReadAll(**stream);
    co_await (*stream)->Close();
    if (!message) co_return message.error();
    if (auto st = Consume(*conn, *message, false); !st) co_return st.error();
    co_return message;
  }

  // Everything the peer sends until it closes: large messages may come in
  // several parts.
  static awaitable<divi::Result<IdentifyMessage>> ReadAll(Stream& stream) {
    // The reader caps each part at kMaxIdentifyMessage, and the total is capped at four times
    // that, 262144 bytes. End of stream ends the loop and any other error fails it; no parts at
    // all give an empty message.
    MessageReader reader(stream, kMaxIdentifyMessage);
    Bytes all;
    for (;;) {
      auto m = co_await reader.Read();
      if (!m) {
        if (m.error().code() == kNetEof) break;
        co_return m.error();
      }
      all.insert(all.end(), m->begin(), m->end());
      if (all.size() > 4 * kMaxIdentifyMessage) co_return divi::Error("identify: too much data", kNetLimit);
    }
    co_return ParseIdentify(all);
  }

  // Stores a message in the peer store. A rejected public key stops the call before anything else
  // is stored. A push only updates the store; a reply also records the observed address and emits
  // EvtIdentifyCompleted, with absent fields turned into empty values.
  divi::Status Consume(const MuxedConnection& conn, const IdentifyMessage& m, bool push) {
    const PeerId& peer = conn.remote_peer();
    auto& store = host.peer_store();
    if (m.public_key) {
      if (auto st = store.AddPubKey(peer, *m.public_key); !st) return st.error().Wrap("identify");
    }
    if (m.protocols) {
      // The diff compares the store before and after, not the message: a store holding {a, b}
      // given {b, c} yields added {c} and removed {a}. Nothing is emitted when both lists are
      // empty.
      auto before = store.Protocols(peer);
      store.SetProtocols(peer, *m.protocols);
      auto after = store.Protocols(peer);
      EvtPeerProtocolsUpdated evt{peer, Minus(after, before), Minus(before, after)};
      if (!evt.added.empty() || !evt.removed.empty()) host.event_bus().Emit(evt);
    }
    if (m.listen_addrs) {
      auto ttl = host.IsConnected(peer) ? kConnectedAddrTtl : kRecentlyConnectedAddrTtl;
      store.AddAddrs(peer, *m.listen_addrs, ttl);
    }
    if (m.agent_version) store.Put(peer, kAgentVersionKey, *m.agent_version);
    if (m.protocol_version) store.Put(peer, kProtocolVersionKey, *m.protocol_version);
    if (push) return {};
    if (m.observed_addr) host.RecordObservedAddr(*m.observed_addr, peer);
    EvtIdentifyCompleted evt;
    evt.peer = peer;
    evt.conn = host.BestConnection(peer);
    evt.protocol_version = m.protocol_version.value_or("");
    evt.agent_version = m.agent_version.value_or("");
    evt.protocols = m.protocols.value_or(std::vector<std::string>{});
    evt.listen_addrs = m.listen_addrs.value_or(std::vector<Multiaddr>{});
    evt.observed_addr = m.observed_addr;
    host.event_bus().Emit(evt);
    return {};
  }

  IdentifyMessage Local(const MuxedConnection* conn) const {
    IdentifyMessage m;
    m.protocol_version = host.options().protocol_version;
    m.agent_version = host.options().user_agent;
    m.public_key = host.identity().GetPublic();
    m.listen_addrs = host.Addrs();
    m.protocols = host.Protocols();
    if (conn != nullptr) m.observed_addr = conn->remote_addr();
    return m;
  }

  // Writes our details, with conn's remote address as the observed address, as one message. On
  // success it waits for the peer to close before closing. Nothing is sent if Impl is already
  // gone.
  static awaitable<void> Answer(std::weak_ptr<Impl> weak, std::shared_ptr<Stream> stream) {
    auto self = weak.lock();
    if (!self) co_return;
    auto conn = stream->connection();
    auto message = EncodeIdentify(self->Local(conn.get()));
    auto written = co_await WriteMessage(*stream, message);
    if (written.ok()) co_await CloseAfterPeer(*stream);
  }

  // A push is read whole and the stream closed, then it is stored with push set, so it records no
  // observed address and emits no completion event. A read error or a missing connection drops the
  // push.
  static awaitable<void> ReceivePush(std::weak_ptr<Impl> weak, std::shared_ptr<Stream> stream) {
    auto self = weak.lock();
    if (!self) co_return;
    auto message = co_await ReadAll(*stream);
    co_await stream->Close();
    auto conn = stream->connection();
    if (!message || !conn) co_return;
    if (auto st = self->Consume(*conn, *message, true); !st) {
      log::Debug(kLog, "push from {} refused: {}", conn->remote_peer().ToString(), st.error().message());
    }
  }

  // Changes arrive in bursts (a handler per service at start-up): one push
  // goes out after the burst.
  void SchedulePush() {
    if (push_scheduled) return;
    push_scheduled = true;
    host.Spawn(PushAll(shared_from_this()));
  }

  // After 50 ms the flag is cleared before sending, so a change during the pushes schedules
  // another round. Only peers the store lists as supporting push get one, each on its own
  // coroutine.
  static awaitable<void> PushAll(std::shared_ptr<Impl> self) {
    asio::steady_timer settle(self->host.executor(), std::chrono::milliseconds(50));
    co_await settle.async_wait(kUseAwaitableTuple);
    self->push_scheduled = false;
    const std::string push[] = {std::string(kIdentifyPushProtocol)};
    for (const auto& peer : self->host.ConnectedPeers()) {
      if (self->host.peer_store().SupportsProtocols(peer, push).empty()) continue;
      self->host.Spawn(PushTo(self, peer));
    }
  }

  // Peers with no connection are skipped. The push goes on a new stream and carries our details
  // without the observed address.
  static awaitable<void> PushTo(std::shared_ptr<Impl> self, PeerId peer) {
    auto conn = self->host.BestConnection(peer);
    if (!conn) co_return;
    auto stream = co_await self->host.NewStream(peer, std::string(kIdentifyPushProtocol));
    if (!stream) co_return;
    auto message = self->Local(conn.get());
    message.observed_addr.reset();
    Bytes encoded = EncodeIdentify(message);
    auto written = co_await WriteMessage(**stream, encoded);
    if (written.ok()) co_await CloseAfterPeer(**stream);
  }

  Host& host;
  std::unordered_map<const MuxedConnection*, std::shared_ptr<Run>> runs;
  std::shared_ptr<ConnWatcher> watcher;
  EventBus::Subscription addrs_sub;
  EventBus::Subscription protocols_sub;
  bool push_scheduled = false;
};

// Callbacks capture only a weak pointer, so none of them keeps Impl alive. The watcher learns its
// Impl before Notify, so its first callback can reach it.
IdentifyService::IdentifyService(Host& host) : impl_(std::make_shared<Impl>(host)) {
  std::weak_ptr<Impl> weak = impl_;
  host.SetStreamHandler(std::string(kIdentifyProtocol),
                        [weak](std::shared_ptr<Stream> s) { return Impl::Answer(weak, std::move(s)); });
  host.SetStreamHandler(std::string(kIdentifyPushProtocol),
                        [weak](std::shared_ptr<Stream> s) { return Impl::ReceivePush(weak, std::move(s)); });
  impl_->watcher = std::make_shared<Impl::ConnWatcher>();
  impl_->watcher->impl = weak;
  host.Notify(impl_->watcher);
  impl_->addrs_sub = host.event_bus().Subscribe<EvtLocalAddressesUpdated>([weak](const EvtLocalAddressesUpdated&) {
    if (auto i = weak.lock()) i->SchedulePush();
  });
  impl_->protocols_sub =
      host.event_bus().Subscribe<EvtLocalProtocolsUpdated>([weak](const EvtLocalProtocolsUpdated&) {
        if (auto i = weak.lock()) i->SchedulePush();
      });
  // Connections that exist already.
  for (const auto& conn : host.Conns()) impl_->Start(conn);
}

// Unhooks what the constructor installed. Coroutines already running keep their own reference to
// Impl and may finish afterwards.
IdentifyService::~IdentifyService() {
  impl_->host.StopNotify(impl_->watcher);
  impl_->addrs_sub.Reset();
  impl_->protocols_sub.Reset();
  impl_->host.RemoveStreamHandler(kIdentifyProtocol);
  impl_->host.RemoveStreamHandler(kIdentifyPushProtocol);
}

// The run is kept until disconnect, so later calls return its stored result at once. The loop
// rechecks finished after every wake-up; a failed wait returns kNetCancelled and leaves the run
// going.
awaitable<divi::Result<IdentifyMessage>> IdentifyService::IdentifyWait(std::shared_ptr<MuxedConnection> conn) {
  auto run = impl_->Start(conn);
  while (!run->finished) {
    if (!co_await run->done.Wait()) co_return divi::Error("identify wait cancelled", kNetCancelled);
  }
  co_return run->result;
}

IdentifyMessage IdentifyService::LocalMessage(const MuxedConnection* conn) const { return impl_->Local(conn); }

}  // namespace libp2p
