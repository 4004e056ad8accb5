/*
 * Runs a Kademlia-style DHT over the host: it answers requests in server mode, sends outbound
 * requests, runs iterative lookups and keeps provider records, with a periodic refresh. Dht owns
 * an Impl through a shared_ptr. Coroutines that can outlive a call copy that pointer, while the
 * stream handler and event callbacks hold a weak_ptr and do nothing once it expires. Event
 * callbacks only post work onto the host's executor, where Impl state is read and written.
 * Outbound requests go through Request and then Exchange on a fresh stream; lookups fan out
 * through AskOne, and each successful reply feeds the routing table and the peer store. Start must
 * be called for the refresh loop to run.
 */
#include "libp2p/kad/dht.h"

#include <algorithm>
#include <map>
#include <optional>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "libp2p/kad/providers.h"
#include "libp2p/log/log.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/net/msgio.h"

namespace libp2p::kad {
namespace {

// Log component name for this module.
constexpr std::string_view kLog = "kad";
// Candidates a lookup remembers at most.
constexpr size_t kMaxCandidates = 256;
// Longest key we accept: a multihash of a 64-byte digest with its header.
constexpr size_t kMaxKey = 80;

// The peer must list the exact kProtocol string.
bool HasKad(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), kProtocol) != protocols.end();
}

}  // namespace

// State shared by Dht and every coroutine it spawns; enable_shared_from_this lets member
// coroutines pin it across suspensions.
struct Dht::Impl : std::enable_shared_from_this<Impl> {
  Impl(Host& h, DhtOptions o)
      : host(h),
        options(std::move(o)),
        table(h.id(), options.bucket_size),
        providers(options.provider_ttl, options.max_provider_keys, options.max_providers_per_key),
        mode(options.mode),
        outbound_free(h.executor()),
        refresh_timer(h.executor()) {}

  // ---- mode ----

  void ApplyMode() {
    // Serving is on in kServer mode, or in kAuto only once reachability is public; any other mode
    // or reachability leaves the node a client.
    bool want = mode == Mode::kServer || (mode == Mode::kAuto && reachability == Reachability::kPublic);
    // Acting only on a change means repeated events neither re-register nor remove the handler
    // twice.
    if (want == serving) return;
    serving = want;
    if (serving) {
      // The handler captures a weak pointer so the host's handler table does not keep Impl alive.
      std::weak_ptr<Impl> weak = shared_from_this();
      host.SetStreamHandler(std::string(kProtocol),
                            [weak](std::shared_ptr<Stream> s) { return Serve(weak, std::move(s)); });
      log::Info(kLog, "serving the DHT");
    } else {
      host.RemoveStreamHandler(kProtocol);
      log::Info(kLog, "DHT client mode");
    }
  }

  // ---- answering ----

  std::vector<PeerEntry> Closer(const KadId& target, const PeerId& exclude) {
    std::vector<PeerEntry> out;
    // Asking for bucket_size + 1 leaves up to bucket_size entries after the asker itself is
    // excluded; once out is full, the remaining peers are only skipped.
    for (const auto& p : table.NearestPeers(target, options.bucket_size + 1)) {
      if (p == exclude || out.size() >= options.bucket_size) continue;
      auto addrs = host.peer_store().Addrs(p);
      if (addrs.empty()) continue;  // useless to the asker
      // Connectedness reflects the host's state at the moment of answering.
      out.push_back(PeerEntry{AddrInfo{p, std::move(addrs)}, host.IsConnected(p)
                                                                 ? Connectedness::kConnected
                                                                 : Connectedness::kNotConnected});
    }
    return out;
  }

  PeerEntry Self() { return PeerEntry{AddrInfo{host.id(), host.Addrs()}, Connectedness::kConnected}; }

  // The provider records held for `key`, with addresses: our own for our
  // record (kept without, as they change), the peer store's for a record
  // that came without.
  std::vector<AddrInfo> ProvidersOf(const Bytes& key) {
    auto out = providers.Get(key);
    for (auto& p : out) {
      if (p.id == host.id()) {
        // Our own addresses are read fresh each time instead of being stored with the record.
        p.addrs = host.Addrs();
      } else if (p.addrs.empty()) {
        p.addrs = host.peer_store().Addrs(p.id);
      }
    }
    return out;
  }

  // nullopt: nothing to answer (ADD_PROVIDER); an error resets the stream.
  divi::Result<std::optional<Message>> Answer(const PeerId& from, const Message& req) {
    // Checked for every message type before anything else; the error makes Serve reset the stream.
    if (req.key.size() > kMaxKey) return divi::Error("kad: key too long", kNetProtocol);
    Message reply;
    // The reply echoes type and key; the asking side rejects a reply whose type differs.
    reply.type = req.type;
    reply.key = req.key;
    switch (req.type) {
      case MessageType::kPing:
        return std::optional<Message>(std::move(reply));
      case MessageType::kFindNode:
        reply.closer = Closer(KadIdOf(req.key), from);
        // A lookup for our own id gets our entry first, carrying our current addresses.
        if (req.key == host.id().bytes()) reply.closer.insert(reply.closer.begin(), Self());
        return std::optional<Message>(std::move(reply));
      case MessageType::kGetValue:
        // We keep no values; the asker still learns nearer peers.
        reply.closer = Closer(KadIdOf(req.key), from);
        return std::optional<Message>(std::move(reply));
      case MessageType::kGetProviders:
        if (!Multihash::FromBytes(req.key).ok())
          return divi::Error("kad: key is not a multihash", kNetProtocol);
        for (auto& p : ProvidersOf(req.key)) {
          reply.providers.push_back(PeerEntry{std::move(p), Connectedness::kNotConnected});
          // At most bucket_size providers are returned.
          if (reply.providers.size() >= options.bucket_size) break;
        }
        reply.closer = Closer(KadIdOf(req.key), from);
        return std::optional<Message>(std::move(reply));
      case MessageType::kAddProvider:
        if (!Multihash::FromBytes(req.key).ok())
          return divi::Error("kad: key is not a multihash", kNetProtocol);
        // from is the connection's remote peer, so an announcement naming anyone else is skipped.
        for (const auto& p : req.providers) {
          // Peers announce themselves only.
          if (p.info.id != from) {
            log::Debug(kLog, "{} announced another peer as provider; ignored", from.ToString());
            continue;
          }
          AddrInfo info = p.info;
          // A record sent without addresses falls back to what the peer store knows for the sender
          // at this moment.
          if (info.addrs.empty()) info.addrs = host.peer_store().Addrs(from);
          providers.Add(req.key, info);
        }
        // An empty optional makes Serve keep reading without writing a reply.
        return std::optional<Message>();
      case MessageType::kPutValue:
        break;
    }
    // kPutValue, and any value outside the handled cases, ends here.
    return divi::Error("kad: values are not stored here", kNetUnsupported);
  }

  // An inbound stream alone does not add the peer; it is added only if the peer store already
  // lists the DHT protocol for it.
  void NoteServer(const PeerId& peer) {
    const std::string wanted[] = {std::string(kProtocol)};
    if (!host.peer_store().SupportsProtocols(peer, wanted).empty()) table.Add(peer);
  }

  static awaitable<void> Serve(std::weak_ptr<Impl> weak, std::shared_ptr<Stream> stream) {
    // Impl may already be gone, and a stream may have no connection.
    auto self = weak.lock();
    auto conn = stream->connection();
    if (!self || !conn) co_return;
    PeerId peer = conn->remote_peer();
    // operator[] creates a zero count on a peer's first stream; the reference stays valid because
    // std::map does not move its nodes on insertion.
    auto& count = self->inbound[peer];
    if (count >= self->options.max_inbound_streams_per_peer) {
      stream->Reset();
      co_return;
    }
    ++count;
    // Its destructor runs on every co_return path and erases the entry at zero so the map does not
    // keep idle peers. It is declared after self, so it runs before self releases Impl.
    struct Release {
      Impl* impl;
      PeerId peer;
      ~Release() {
        if (--impl->inbound[peer] == 0) impl->inbound.erase(peer);
      }
    } release{self.get(), peer};

    self->NoteServer(peer);
    MessageReader reader(*stream, kMaxMessage);
    for (;;) {
      // An empty result means the idle timeout elapsed.
      auto read = co_await WithTimeout(reader.Read(), self->options.stream_idle_timeout);
      if (!read) {
        stream->Reset();
        co_return;
      }
      if (!read->ok()) {
        // A clean end of input closes the stream; any other read error resets it.
        if (read->error().code() == kNetEof) {
          co_await stream->Close();
        } else {
          stream->Reset();
        }
        co_return;
      }
      auto req = ParseMessage(**read);
      if (!req) {
        log::Debug(kLog, "bad message from {}: {}", peer.ToString(), req.error().message());
        stream->Reset();
        co_return;
      }
      auto reply = self->Answer(peer, *req);
      if (!reply) {
        stream->Reset();
        co_return;
      }
      if (!reply->has_value()) continue;
      auto written = co_await WriteMessage(*stream, EncodeMessage(**reply));
      // A failed write ends the loop without a reset.
      if (!written.ok()) co_return;
    }
  }

  // ---- asking ----

  awaitable<divi::Result<Message>> Exchange(PeerId peer, const Message& req, bool want_reply) {
    // Each request uses a new stream.
    auto stream = co_await host.NewStream(peer, std::string(kProtocol));
    if (!stream) co_return stream.error();
    auto written = co_await WriteMessage(**stream, EncodeMessage(req));
    if (!written.ok()) co_return written.error();
    // For messages that get no answer, such as ADD_PROVIDER, the stream is closed after the write
    // and an empty Message is returned.
    if (!want_reply) {
      co_await (*stream)->Close();
      co_return Message{};
    }
    MessageReader reader(**stream, kMaxMessage);
    auto raw = co_await reader.Read();
    if (!raw) {
      (*stream)->Reset();
      co_return raw.error();
    }
    auto reply = ParseMessage(*raw);
    co_await (*stream)->Close();
    if (!reply) co_return reply.error();
    // A reply of another type is treated as a protocol error, and Request then drops the peer from
    // the table.
    if (reply->type != req.type) co_return divi::Error("kad: answer of another type", kNetProtocol);
    co_return reply;
  }

  awaitable<divi::Result<Message>> Request(PeerId peer, Message req, bool want_reply = true) {
    // Keeps Impl alive while this coroutine is suspended.
    auto self = shared_from_this();
    // The count is checked again after each wake, because NotifyAll wakes every waiter and another
    // request may take the freed slot first; a false return from Wait means cancellation.
    while (outbound[peer] >= options.max_outbound_streams_per_peer) {
      bool woke = co_await outbound_free.Wait();
      if (!woke) co_return divi::Error("kad request cancelled", kNetCancelled);
    }
    ++outbound[peer];
    // Uses this rather than self; self is declared earlier, so it outlives this guard. The
    // destructor wakes the waiters of any peer.
    struct Release {
      Impl* impl;
      PeerId peer;
      ~Release() {
        if (--impl->outbound[peer] == 0) impl->outbound.erase(peer);
        impl->outbound_free.NotifyAll();
      }
    } release{this, peer};

    auto done = co_await WithTimeout(Exchange(peer, std::move(req), want_reply), options.request_timeout);
    if (!done) {
      // A timeout or an error drops the peer from the routing table; a valid reply adds it.
      table.Remove(peer);
      co_return divi::Error("kad request timed out", kNetTimeout);
    }
    if (!done->ok()) {
      table.Remove(peer);
      co_return done->error();
    }
    // It answered on the DHT protocol, so it serves it.
    table.Add(peer);
    // Peers learned from a reply get its addresses for kTempAddrTtl so that following requests can
    // dial them; our own id is skipped.
    for (const auto* list : {&(*done)->closer, &(*done)->providers}) {
      for (const auto& p : *list) {
        if (p.info.id != host.id() && !p.info.addrs.empty()) {
          host.peer_store().AddAddrs(p.info.id, p.info.addrs, kTempAddrTtl);
        }
      }
    }
    co_return std::move(*done);
  }

  // ---- lookups ----

  // true from on_reply ends the lookup early.
  using OnReply = std::function<bool(const PeerId&, const Message&)>;

  // Per-lookup state shared by RunLookup and its AskOne tasks; candidates stay sorted by distance
  // to target and capped at kMaxCandidates.
  struct Lookup {
    enum class State { kNew, kWaiting, kDone, kFailed };
    struct Candidate {
      PeerId peer;
      KadId distance;
      State state = State::kNew;
    };
    explicit Lookup(const asio::any_io_executor& ex) : changed(ex) {}
    KadId target;
    std::vector<Candidate> candidates;  // nearest first
    size_t in_flight = 0;
    bool stop = false;
    Notifier changed;

    void Offer(const PeerId& peer) {
      auto d = Distance(KadIdOf(peer), target);
      auto it = std::lower_bound(candidates.begin(), candidates.end(), d,
                                 [](const Candidate& c, const KadId& x) { return c.distance < x; });
      // A peer's distance is fixed, so a repeat offer usually lands on its own position; the scan
      // below also catches ties.
      if (it != candidates.end() && it->peer == peer) return;
      if (std::any_of(candidates.begin(), candidates.end(),
                      [&](const Candidate& c) { return c.peer == peer; })) {
        return;
      }
      // When the list is full, a peer farther than all of them is dropped; a nearer one is
      // inserted and the farthest popped, so 256 stays 256.
      if (candidates.size() >= kMaxCandidates && it == candidates.end()) return;
      candidates.insert(it, Candidate{peer, d});
      if (candidates.size() > kMaxCandidates) candidates.pop_back();
    }
    // The next peer to ask: unasked, among the k nearest that did not fail.
    Candidate* Next(size_t k) {
      // Failed candidates are skipped; only the first k others are considered. With k=3 and states
      // Done, Failed, Waiting, New, New, seen reaches 2 at the first New, which is returned.
      size_t seen = 0;
      for (auto& c : candidates) {
        if (c.state == State::kFailed) continue;
        if (seen++ >= k) return nullptr;
        if (c.state == State::kNew) return &c;
      }
      return nullptr;
    }
    std::vector<PeerId> Answered(size_t k) const {
      std::vector<PeerId> out;
      // The first k answered candidates, nearest first.
      for (const auto& c : candidates) {
        if (c.state == State::kDone && out.size() < k) out.push_back(c.peer);
      }
      return out;
    }
  };

  static awaitable<void> AskOne(std::shared_ptr<Impl> self, std::shared_ptr<Lookup> lookup, PeerId peer,
                                Message req, OnReply on_reply) {
    auto reply = co_await self->Request(peer, req);
    // The candidate is found by peer again rather than kept as a pointer, because Offer inserts
    // into the vector while this request is suspended.
    auto it = std::find_if(lookup->candidates.begin(), lookup->candidates.end(),
                           [&](const Lookup::Candidate& c) { return c.peer == peer; });
    if (reply.ok()) {
      if (it != lookup->candidates.end()) it->state = Lookup::State::kDone;
      // After stop, replies still update the candidate's state but offer no peers and do not reach
      // on_reply.
      if (!lookup->stop) {
        for (const auto& p : reply->closer) {
          if (p.info.id != self->host.id()) lookup->Offer(p.info.id);
        }
        if (on_reply && on_reply(peer, *reply)) lookup->stop = true;
      }
    } else if (it != lookup->candidates.end()) {
      it->state = Lookup::State::kFailed;
    }
    // RunLookup waits on this notification to launch more requests or finish.
    --lookup->in_flight;
    lookup->changed.NotifyAll();
  }

  // Seeds the lookup with the k nearest peers from the table, keeps up to alpha requests in
  // flight, and returns when none are running and none are left to ask, or when on_reply asks to
  // stop.
  awaitable<divi::Result<std::vector<PeerId>>> RunLookup(Message req, OnReply on_reply) {
    auto self = shared_from_this();
    auto lookup = std::make_shared<Lookup>(host.executor());
    // Requests still running after we return must not call on_reply, which
    // may refer to the caller's frame.
    struct Finish {
      std::shared_ptr<Lookup> lookup;
      ~Finish() { lookup->stop = true; }
    } finish{lookup};
    lookup->target = KadIdOf(req.key);
    for (const auto& p : table.NearestPeers(lookup->target, options.bucket_size)) lookup->Offer(p);
    if (lookup->candidates.empty()) co_return divi::Error("kad: no peers in the routing table");
    for (;;) {
      while (!lookup->stop && lookup->in_flight < options.alpha) {
        auto* next = lookup->Next(options.bucket_size);
        // With no candidate ready while others are in flight, it waits for their replies to add
        // more.
        if (next == nullptr) break;
        next->state = Lookup::State::kWaiting;
        ++lookup->in_flight;
        if (!host.Spawn(AskOne(self, lookup, next->peer, req, on_reply))) {
          co_return divi::Error("host closed", kNetClosed);
        }
      }
      if (lookup->in_flight == 0 || lookup->stop) break;
      bool woke = co_await lookup->changed.Wait();
      if (!woke) co_return divi::Error("kad lookup cancelled", kNetCancelled);
    }
    // Only peers that answered count toward the result.
    co_return lookup->Answered(options.bucket_size);
  }

  awaitable<divi::Result<std::vector<PeerId>>> LookupWithTimeout(Message req, OnReply on_reply) {
    auto r = co_await WithTimeout(RunLookup(std::move(req), std::move(on_reply)), options.query_timeout);
    // An empty result means query_timeout elapsed.
    if (!r) co_return divi::Error("kad lookup timed out", kNetTimeout);
    co_return std::move(*r);
  }

  awaitable<divi::Result<std::vector<PeerId>>> ClosestPeers(Bytes key) {
    Message req;
    req.type = MessageType::kFindNode;
    req.key = std::move(key);
    co_return co_await LookupWithTimeout(std::move(req), nullptr);
  }

  // ---- bootstrap ----

  awaitable<divi::Status> Bootstrap() {
    // Keeps Impl alive across the connects and requests below.
    auto self = shared_from_this();
    for (const auto& b : options.bootstrap_peers) {
      if (b.id == host.id()) continue;
      auto st = co_await host.Connect(b);
      if (!st.ok()) {
        log::Debug(kLog, "bootstrap peer {} unreachable: {}", b.id.ToString(), st.error().message());
        continue;
      }
      // Asking it directly both checks that it serves the DHT and seeds the
      // table with its neighbours.
      Message req;
      req.type = MessageType::kFindNode;
      req.key = host.id().bytes();
      // Request adds the bootstrap peer itself to the table when it answers.
      auto reply = co_await Request(b.id, req);
      if (reply.ok()) {
        for (const auto& p : reply->closer) {
          if (p.info.id != host.id()) table.Add(p.info.id);
        }
      }
    }
    // Fails only when no peer at all entered the table, from bootstrap or earlier.
    if (table.size() == 0) co_return divi::Error("kad: no DHT peer reachable");
    // A lookup of our own id fills the buckets near us.
    auto closest = co_await ClosestPeers(host.id().bytes());
    if (!closest.ok()) co_return closest.error();
    co_return divi::Status();
  }

  // Repeats bootstrap and provider collection every refresh_interval; stopped is checked after
  // each await because the destructor sets it and cancels the timer.
  static awaitable<void> RefreshLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto st = co_await self->Bootstrap();
      if (self->stopped) co_return;
      if (!st.ok()) log::Debug(kLog, "bootstrap: {}", st.error().message());
      self->providers.Collect();
      self->refresh_timer.expires_after(self->options.refresh_interval);
      co_await self->refresh_timer.async_wait(kUseAwaitableTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      // Ends on cancellation of this coroutine or after Dht is destroyed.
      if (cs.cancelled() != asio::cancellation_type::none || self->stopped) co_return;
    }
  }

  Host& host;
  DhtOptions options;
  RoutingTable table;
  ProviderStore providers;
  Mode mode;
  Reachability reachability = Reachability::kUnknown;
  bool serving = false;
  bool started = false;
  bool stopped = false;
  // Open inbound and outbound streams per peer, bounded by the per-peer limits in options.
  std::map<PeerId, size_t> inbound;
  std::map<PeerId, size_t> outbound;
  // Woken each time an outbound request ends, so waiters in Request can check their peer's count
  // again.
  Notifier outbound_free;
  asio::steady_timer refresh_timer;
  // Reset in the destructor so no further events arrive.
  EventBus::Subscription reach_sub;
  EventBus::Subscription identify_sub;
  EventBus::Subscription protocols_sub;
};

Dht::Dht(Host& host, DhtOptions options) : impl_(std::make_shared<Impl>(host, std::move(options))) {
  std::weak_ptr<Impl> weak = impl_;
  auto& bus = host.event_bus();
  // Events may be emitted on other threads; the DHT's state lives on the
  // host's executor.
  impl_->reach_sub = bus.Subscribe<EvtLocalReachabilityChanged>([weak](const EvtLocalReachabilityChanged& e) {
    auto self = weak.lock();
    if (!self) return;
    // Reachability is applied on the executor, which may turn serving on or off.
    asio::post(self->host.executor(), [weak, r = e.reachability] {
      auto s = weak.lock();
      if (!s || s->stopped) return;
      s->reachability = r;
      s->ApplyMode();
    });
  });
  impl_->identify_sub = bus.Subscribe<EvtIdentifyCompleted>([weak](const EvtIdentifyCompleted& e) {
    auto self = weak.lock();
    // Only peers whose identify lists the DHT protocol are added.
    if (!self || !HasKad(e.protocols)) return;
    asio::post(self->host.executor(), [weak, peer = e.peer] {
      auto s = weak.lock();
      if (s && !s->stopped) s->table.Add(peer);
    });
  });
  impl_->protocols_sub = bus.Subscribe<EvtPeerProtocolsUpdated>([weak](const EvtPeerProtocolsUpdated& e) {
    auto self = weak.lock();
    if (!self) return;
    // When a single event both adds and removes the protocol, adding wins.
    bool added = HasKad(e.added), removed = HasKad(e.removed);
    if (!added && !removed) return;
    asio::post(self->host.executor(), [weak, peer = e.peer, added] {
      auto s = weak.lock();
      if (!s || s->stopped) return;
      if (added) {
        s->table.Add(peer);
      } else {
        s->table.Remove(peer);
      }
    });
  });
  // In kAuto mode with reachability still unknown, the node starts as a client.
  impl_->ApplyMode();
}

Dht::~Dht() {
  // Set first so that posted callbacks and the refresh loop, which may outlive this object through
  // their shared_ptr, stop acting.
  impl_->stopped = true;
  impl_->reach_sub.Reset();
  impl_->identify_sub.Reset();
  impl_->protocols_sub.Reset();
  impl_->refresh_timer.cancel();
  if (impl_->serving) impl_->host.RemoveStreamHandler(kProtocol);
}

void Dht::Start() {
  // Repeated calls start no second refresh loop.
  if (impl_->started) return;
  impl_->started = true;
  impl_->host.Spawn(Impl::RefreshLoop(impl_));
}

awaitable<divi::Status> Dht::Bootstrap() {
  // The copy keeps Impl alive even if Dht is destroyed during the await.
  auto self = impl_;
  co_return co_await self->Bootstrap();
}

void Dht::SetMode(Mode mode) {
  impl_->mode = mode;
  impl_->ApplyMode();
}

bool Dht::IsServer() const { return impl_->serving; }
const RoutingTable& Dht::routing_table() const { return impl_->table; }

awaitable<divi::Result<std::vector<PeerId>>> Dht::GetClosestPeers(Bytes key) {
  auto self = impl_;
  co_return co_await self->ClosestPeers(std::move(key));
}

awaitable<divi::Result<AddrInfo>> Dht::FindPeer(PeerId peer) {
  auto self = impl_;
  // A connected peer is answered from the peer store without a lookup.
  if (self->host.IsConnected(peer)) co_return AddrInfo{peer, self->host.peer_store().Addrs(peer)};
  std::optional<AddrInfo> found;
  Message req;
  req.type = MessageType::kFindNode;
  req.key = peer.bytes();
  // Captures found by reference; RunLookup's guard sets stop when the lookup returns, so requests
  // still running afterwards do not call it.
  Impl::OnReply on_reply = [&found, peer](const PeerId&, const Message& m) {
    for (const auto& p : m.closer) {
      if (p.info.id == peer && !p.info.addrs.empty()) {
        found = p.info;
        return true;
      }
    }
    return false;
  };
  auto done = co_await self->LookupWithTimeout(std::move(req), std::move(on_reply));
  // found is checked before the lookup's result, so a match made before a timeout still wins.
  if (found) co_return *found;
  if (!done.ok()) co_return done.error();
  co_return divi::Error("kad: peer not found");
}

awaitable<divi::Status> Dht::Provide(Bytes key) {
  auto self = impl_;
  if (!Multihash::FromBytes(key).ok()) co_return divi::Error("kad: key is not a multihash");
  // Our own record is stored without addresses; ProvidersOf fills in the current ones.
  self->providers.Add(key, AddrInfo{self->host.id(), {}});
  auto peers = co_await self->ClosestPeers(key);
  if (!peers.ok()) co_return peers.error();
  Message req;
  req.type = MessageType::kAddProvider;
  req.key = key;
  req.providers.push_back(self->Self());
  size_t told = 0;
  for (const auto& p : *peers) {
    // No reply is awaited; success only means the message was written.
    auto sent = co_await self->Request(p, req, false);
    if (sent.ok()) ++told;
  }
  if (told == 0) co_return divi::Error("kad: no peer took the provider record");
  co_return divi::Status();
}

awaitable<divi::Result<std::vector<AddrInfo>>> Dht::FindProviders(Bytes key, size_t limit) {
  auto self = impl_;
  std::vector<AddrInfo> found;
  // Skips peers already found and anything past limit; our own entry gets current addresses.
  auto add = [&found, &self, limit](AddrInfo info) {
    if (found.size() >= limit) return;
    if (std::any_of(found.begin(), found.end(), [&](const AddrInfo& f) { return f.id == info.id; })) return;
    if (info.id == self->host.id()) info.addrs = self->host.Addrs();
    found.push_back(std::move(info));
  };
  for (auto& p : LocalProviders(key)) add(std::move(p));
  // When local records already reach limit, no network request is made.
  if (found.size() >= limit) co_return found;
  Message req;
  req.type = MessageType::kGetProviders;
  req.key = key;
  Impl::OnReply on_reply = [&](const PeerId&, const Message& m) {
    for (const auto& p : m.providers) add(p.info);
    // Returning true ends the lookup once limit is reached.
    return found.size() >= limit;
  };
  auto done = co_await self->LookupWithTimeout(std::move(req), std::move(on_reply));
  // A failed lookup is reported only when nothing was found.
  if (!done.ok() && found.empty()) co_return done.error();
  co_return found;
}

std::vector<AddrInfo> Dht::LocalProviders(const Bytes& key) { return impl_->ProvidersOf(key); }

}  // namespace libp2p::kad
