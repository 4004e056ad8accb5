/*
 * Implements both sides of the AutoNAT dial-back check and the reachability verdict drawn from it.
 * A Client sends a server the host's direct TCP addresses in a protobuf dial request. The Server
 * checks the request against the connection it arrived on, throttles, dials back from a throwaway
 * host and answers with a status. Only kOk and kDialError answers feed the client's
 * ReachabilityTracker, whose confidence decides when the public/private verdict flips and an event
 * is emitted. The client's Loop probes after a boot delay and then at refresh or retry intervals;
 * address or identify events can pull a probe earlier.
 */
#include "libp2p/autonat/autonat.h"

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include <fmt/format.h>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "libp2p/autonat/autonat.pb.h"
#include "libp2p/log/log.h"
#include "libp2p/net/msgio.h"
#include "libp2p/net/multistream.h"
#include "libp2p/net/public_addr.h"

namespace libp2p::autonat {
namespace {

constexpr std::string_view kLog = "autonat";

using pb::Message;

std::string ToPbBytes(BytesView b) { return std::string(AsString(b)); }

Bytes Serialize(const Message& m) {
  std::string out = m.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

// Addresses our dial back can reach directly: an IP and TCP, nothing relayed.
bool IsDirectTcp(const Multiaddr& addr) {
  // A relay hop anywhere disqualifies the address; otherwise the first two components must be ip4
  // or ip6, then tcp, so /ip4/<ip>/tcp/<port> passes and a DNS address does not.
  if (addr.Has("p2p-circuit")) return false;
  auto comps = addr.Components();
  return comps.size() >= 2 &&
         (comps[0].code == multiaddr_code::kIp4 || comps[0].code == multiaddr_code::kIp6) &&
         comps[1].code == multiaddr_code::kTcp;
}

}  // namespace

// ---- messages ----

Bytes EncodeDialRequest(const DialRequest& request) {
  Message m;
  m.set_type(Message::DIAL);
  auto* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(ToPbBytes(request.peer.bytes()));
  for (const auto& a : request.addrs) peer->add_addrs(ToPbBytes(a.bytes()));
  return Serialize(m);
}

Bytes EncodeDialResponse(const DialResponse& response) {
  Message m;
  m.set_type(Message::DIAL_RESPONSE);
  auto* r = m.mutable_dialresponse();
  r->set_status(static_cast<Message::ResponseStatus>(response.status));
  if (!response.status_text.empty()) r->set_statustext(response.status_text);
  if (response.addr) r->set_addr(ToPbBytes(response.addr->bytes()));
  return Serialize(m);
}

divi::Result<DialRequest> ParseDialRequest(BytesView data) {
  Message m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return divi::Error("autonat: malformed message", kNetProtocol);
  }
  if (!m.has_type() || m.type() != Message::DIAL || !m.has_dial() || !m.dial().has_peer()) {
    return divi::Error("autonat: not a dial request", kNetProtocol);
  }
  const auto& peer = m.dial().peer();
  auto id = PeerId::FromBytes(AsBytes(peer.id()));
  if (!id) return id.error().Wrap("autonat: peer id");
  DialRequest out{std::move(*id), {}};
  for (const auto& raw : peer.addrs()) {
    // Addresses that fail to parse are dropped silently; the request stays valid even with none
    // left.
    if (auto a = Multiaddr::FromBytes(AsBytes(raw))) out.addrs.push_back(std::move(*a));
  }
  return out;
}

divi::Result<DialResponse> ParseDialResponse(BytesView data) {
  Message m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return divi::Error("autonat: malformed message", kNetProtocol);
  }
  if (!m.has_type() || m.type() != Message::DIAL_RESPONSE || !m.has_dialresponse() ||
      !m.dialresponse().has_status()) {
    return divi::Error("autonat: not a dial response", kNetProtocol);
  }
  const auto& r = m.dialresponse();
  DialResponse out;
  out.status = static_cast<ResponseStatus>(r.status());
  out.status_text = r.statustext();
  if (r.has_addr()) {
    // An unparsable addr leaves addr empty rather than failing the response.
    if (auto a = Multiaddr::FromBytes(AsBytes(r.addr()))) out.addr = std::move(*a);
  }
  return out;
}

// ---- verdict ----

bool ReachabilityTracker::Record(bool dialed_back) {
  // A success flips to public at once with confidence reset to 0; while already public, successes
  // raise confidence up to max_confidence.
  if (dialed_back) {
    bool changed = status_ != Reachability::kPublic;
    if (changed) {
      status_ = Reachability::kPublic;
      confidence_ = 0;
    } else if (confidence_ < max_confidence_) {
      ++confidence_;
    }
    return changed;
  }
  // While private, failures only build confidence.
  if (status_ == Reachability::kPrivate) {
    if (confidence_ < max_confidence_) ++confidence_;
    return false;
  }
  // From public or unknown, each failure first spends one point of confidence, and only a failure
  // at 0 flips to private: with max_confidence 3 and public at 3, the fourth failure in a row
  // flips it.
  if (confidence_ > 0) {
    --confidence_;
    return false;
  }
  status_ = Reachability::kPrivate;
  confidence_ = 0;
  return true;
}

// ---- server ----

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(Host& h, ServerOptions o) : host(h), options(std::move(o)) {}

  // Sliding window of recent dial backs.
  bool Admit(const PeerId& peer) {
    auto now = Clock::now();
    while (!recent.empty() && now - recent.front().first > options.throttle_interval) recent.pop_front();
    // Both limits count only admitted dials, because a refused request adds no entry; with
    // per_peer_limit 2, a third request from one peer inside the window is refused even when the
    // global count is low.
    if (recent.size() >= options.global_limit) return false;
    size_t mine =
        std::count_if(recent.begin(), recent.end(), [&](const auto& e) { return e.second == peer; });
    if (mine >= options.per_peer_limit) return false;
    recent.emplace_back(now, peer);
    return true;
  }

  std::vector<Multiaddr> Dialable(const DialRequest& request, const MuxedConnection& conn) const {
    std::vector<Multiaddr> out;
    // With no IP in the connection's remote address, nothing is dialable.
    auto observed = IpOf(conn.remote_addr());
    if (!observed) return out;
    for (const auto& a : request.addrs) {
      if (out.size() >= options.max_addrs) break;
      // A trailing /p2p/<id> is stripped before the checks, so the kept address is bare.
      auto addr = a.Decapsulate("p2p");
      if (!IsDirectTcp(addr)) continue;
      auto ip = IpOf(addr);
      // Only addresses on the IP the request arrived from are kept, so a dial back can target only
      // the requester's own machine.
      if (!ip || *ip != *observed) continue;
      if (!options.allow_private_addrs && !IsPublicIp(*ip)) continue;
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
    }
    return out;
  }

  // Takes the Impl weakly so a pending stream does not keep a destroyed Server's state alive; the
  // strong self holds it for this call only.
  static awaitable<void> Handle(std::weak_ptr<Impl> weak, std::shared_ptr<Stream> stream) {
    auto self = weak.lock();
    if (!self) co_return;
    auto conn = stream->connection();
    if (!conn) co_return;
    MessageReader reader(*stream, kMaxMessage);
    auto read = co_await WithTimeout(reader.Read(), self->options.read_timeout);
    // A timeout (empty result) or a read error resets the stream with no answer, and it does not
    // count as a request.
    if (!read || !read->ok()) {
      stream->Reset();
      co_return;
    }
    ++self->requests;
    auto response = co_await self->Answer(**read, conn);
    auto written = co_await WriteMessage(*stream, EncodeDialResponse(response));
    if (written.ok()) co_await stream->Close();
  }

  awaitable<DialResponse> Answer(BytesView raw, std::shared_ptr<MuxedConnection> conn) {
    auto request = ParseDialRequest(raw);
    // Checks run in order and the first failure answers: parse, sender identity, relay, dialable
    // addresses, then throttling; throttling comes last so requests refused earlier never use a
    // slot.
    if (!request) co_return DialResponse{ResponseStatus::kBadRequest, request.error().message(), {}};
    if (request->peer != conn->remote_peer()) {
      co_return DialResponse{ResponseStatus::kBadRequest, "peer id mismatch", {}};
    }
    if (conn->IsRelayed())
      co_return DialResponse{ResponseStatus::kDialRefused, "refusing to dial over a relay", {}};
    auto addrs = Dialable(*request, *conn);
    if (addrs.empty()) co_return DialResponse{ResponseStatus::kDialRefused, "no dialable addresses", {}};
    if (!Admit(conn->remote_peer()))
      co_return DialResponse{ResponseStatus::kDialRefused, "too many dials", {}};
    // dials counts only admitted dial backs; requests counts every message read.
    ++dials;
    co_return co_await DialBack(conn->remote_peer(), std::move(addrs));
  }

  awaitable<DialResponse> DialBack(PeerId peer, std::vector<Multiaddr> addrs) {
    // A throwaway identity: our own host already holds a connection to the
    // requester and would not dial again.
    HostOptions dialer_options;
    dialer_options.dial_timeout = options.dial_timeout;
    auto dialer = NewHost(host.executor(), std::move(dialer_options));
    if (!dialer) co_return DialResponse{ResponseStatus::kInternalError, "dialer unavailable", {}};
    const AddrInfo target{peer, std::move(addrs)};
    auto connected = co_await (*dialer)->Connect(target);
    DialResponse out;
    if (connected.ok()) {
      out.status = ResponseStatus::kOk;
      // On success the reported addr is the one the dialer actually connected to, if a connection
      // to the peer is still found.
      if (auto c = (*dialer)->BestConnection(peer)) out.addr = c->remote_addr();
    } else {
      out.status = ResponseStatus::kDialError;
      // The requester gets a fixed text; the dialer's error goes only to the debug log.
      out.status_text = "dial failed";
      log::Debug(kLog, "dial back to {} failed: {}", peer.ToString(), connected.error().message());
    }
    co_await (*dialer)->Close();
    co_return out;
  }

  Host& host;
  ServerOptions options;
  std::deque<std::pair<Clock::time_point, PeerId>> recent;
  size_t requests = 0;
  size_t dials = 0;
};

Server::Server(Host& host, ServerOptions options) : impl_(std::make_shared<Impl>(host, std::move(options))) {
  // The handler captures only a weak pointer, so handlers still running after the Server is gone
  // return at once.
  std::weak_ptr<Impl> weak = impl_;
  host.SetStreamHandler(std::string(kProtocol),
                        [weak](std::shared_ptr<Stream> s) { return Impl::Handle(weak, std::move(s)); });
}

Server::~Server() { impl_->host.RemoveStreamHandler(kProtocol); }

size_t Server::requests() const { return impl_->requests; }
size_t Server::dials() const { return impl_->dials; }

// ---- client ----

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(Host& h, ClientOptions o)
      : host(h), options(std::move(o)), tracker(options.max_confidence), timer(h.executor()) {}

  std::vector<Multiaddr> Candidates() const {
    std::vector<Multiaddr> out;
    auto consider = [&](const Multiaddr& a) {
      if (!IsDirectTcp(a)) return;
      // Private addresses are left out unless allow_private_addrs is set; an address in both lists
      // is kept once.
      if (!options.allow_private_addrs && !IsPublicAddr(a)) return;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    for (const auto& a : host.Addrs()) consider(a);
    // Unconfirmed observations too: behind a NAT they are our only public
    // addresses, and a failed dial back to them is exactly what we learn
    // from.
    for (const auto& [a, count] : host.ObservedAddrs()) consider(a);
    return out;
  }

  void Observe(bool dialed_back) {
    // Only a change of status is logged and published; confidence changes alone are silent.
    if (!tracker.Record(dialed_back)) return;
    log::Info(kLog, "reachability is now {}",
              tracker.status() == Reachability::kPublic ? "public" : "private");
    host.event_bus().Emit(EvtLocalReachabilityChanged{tracker.status()});
  }

  awaitable<divi::Result<DialResponse>> Ask(PeerId server) {
    auto addrs = Candidates();
    if (addrs.empty()) co_return divi::Error("no addresses to test");
    auto stream = co_await host.NewStream(server, std::string(kProtocol));
    if (!stream) co_return stream.error();
    auto request = EncodeDialRequest(DialRequest{host.id(), std::move(addrs)});
    if (auto st = co_await WriteMessage(**stream, request); !st.ok()) co_return st.error();
    MessageReader reader(**stream, kMaxMessage);
    auto raw = co_await reader.Read();
    if (!raw) {
      (*stream)->Reset();
      co_return raw.error();
    }
    auto response = ParseDialResponse(*raw);
    co_await (*stream)->Close();
    if (!response) co_return response.error();
    // Only a dial back's success or failure counts as evidence; refusals, bad requests and
    // internal errors leave the tracker alone but are still returned.
    if (response->status == ResponseStatus::kOk) {
      Observe(true);
    } else if (response->status == ResponseStatus::kDialError) {
      Observe(false);
    }
    co_return response;
  }

  awaitable<divi::Result<DialResponse>> AskWithTimeout(PeerId server) {
    auto r = co_await WithTimeout(Ask(std::move(server)), options.request_timeout);
    // WithTimeout yields empty on timeout, reported as kNetTimeout; a finished Ask's own error
    // passes through.
    if (!r) co_return divi::Error("autonat request timed out", kNetTimeout);
    co_return std::move(*r);
  }

  // Connected peers that serve AutoNAT, the one asked longest ago first.
  std::vector<PeerId> Servers() {
    const std::string wanted[] = {std::string(kProtocol)};
    std::vector<PeerId> out;
    for (const auto& p : host.ConnectedPeers()) {
      if (!host.peer_store().SupportsProtocols(p, wanted).empty()) out.push_back(p);
    }
    // Shuffling before the stable sort puts peers with equal times, such as the never-asked ones
    // at the zero time point, in random order while keeping them ahead of any peer already asked.
    std::shuffle(out.begin(), out.end(), rng);
    std::stable_sort(out.begin(), out.end(), [&](const PeerId& a, const PeerId& b) {
      auto ia = last_asked.find(a), ib = last_asked.find(b);
      auto ta = ia == last_asked.end() ? Clock::time_point{} : ia->second;
      auto tb = ib == last_asked.end() ? Clock::time_point{} : ib->second;
      return ta < tb;
    });
    return out;
  }

  // One round: asks servers in turn until one gives a verdict.
  awaitable<bool> Round() {
    for (const auto& server : Servers()) {
      // The time is stamped before asking, so a server that fails or times out also moves to the
      // back for the next round.
      last_asked[server] = Clock::now();
      auto r = co_await AskWithTimeout(server);
      if (!r) {
        log::Debug(kLog, "probe via {} failed: {}", server.ToString(), r.error().message());
        continue;
      }
      // A refusal moves on to the next server; only kOk or kDialError ends the round early with a
      // verdict.
      if (r->status == ResponseStatus::kOk || r->status == ResponseStatus::kDialError) co_return true;
    }
    co_return false;
  }

  // Moving the timer wakes the loop, which then waits for the new time.
  void WakeAt(Clock::time_point t) {
    // Only moves the probe earlier; a later time is ignored, so the earliest requested wake wins.
    if (t < next_probe) {
      next_probe = t;
      // expires_at cancels the pending wait, which completes with an error, and the loop then
      // compares the clock with the new next_probe.
      timer.expires_at(t);
    }
  }

  static awaitable<void> Loop(std::shared_ptr<Impl> self) {
    // The first probe waits boot_delay; events before then cannot wake it because booted is still
    // false.
    self->next_probe = Clock::now() + self->options.boot_delay;
    for (;;) {
      while (Clock::now() < self->next_probe) {
        self->timer.expires_at(self->next_probe);
        // The tuple token returns the timer error instead of throwing, so an aborted wait just
        // loops back to compare the time.
        co_await self->timer.async_wait(kUseAwaitableTuple);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none || self->stopped) co_return;
      }
      // During a round next_probe is parked at max, so a WakeAt from an event in the meantime sets
      // the next time, and the WakeAt after the round can only shorten it.
      self->next_probe = Clock::time_point::max();
      self->booted = true;
      bool decided = co_await self->Round();
      if (self->stopped) co_return;
      // Settled needs a verdict this round, a known status and full confidence: with
      // max_confidence 3, a first success gives public at confidence 0, so probes keep the retry
      // interval until three more successes.
      bool settled = decided && self->tracker.status() != Reachability::kUnknown &&
                     self->tracker.confidence() >= self->options.max_confidence;
      self->WakeAt(Clock::now() + (settled ? self->options.refresh_interval : self->options.retry_interval));
    }
  }

  Host& host;
  ClientOptions options;
  ReachabilityTracker tracker;
  asio::steady_timer timer;
  Clock::time_point next_probe = Clock::time_point::max();
  std::map<PeerId, Clock::time_point> last_asked;
  std::mt19937 rng{std::random_device{}()};
  EventBus::Subscription addrs_sub;
  EventBus::Subscription identify_sub;
  bool started = false;
  bool booted = false;
  bool stopped = false;
};

Client::Client(Host& host, ClientOptions options) : impl_(std::make_shared<Impl>(host, std::move(options))) {}

Client::~Client() {
  // The loop coroutine holds its own shared_ptr, so the Impl outlives the Client; stopped,
  // together with the cancelled timer, makes the loop return at its next wake.
  impl_->stopped = true;
  impl_->addrs_sub.Reset();
  impl_->identify_sub.Reset();
  impl_->timer.cancel();
}

void Client::Start() {
  // A second Start neither subscribes again nor spawns another loop.
  if (impl_->started) return;
  impl_->started = true;
  std::weak_ptr<Impl> weak = impl_;
  auto& bus = impl_->host.event_bus();
  impl_->addrs_sub = bus.Subscribe<EvtLocalAddressesUpdated>([weak](const EvtLocalAddressesUpdated&) {
    auto self = weak.lock();
    if (!self) return;
    // The event may come from another thread; the loop runs on the host's.
    asio::post(self->host.executor(), [weak] {
      auto s = weak.lock();
      // An address change pulls the next probe to address_change_delay from now, but only once
      // booted.
      if (s && s->booted) s->WakeAt(Clock::now() + s->options.address_change_delay);
    });
  });
  // A first server showing up while we know nothing yet.
  impl_->identify_sub = bus.Subscribe<EvtIdentifyCompleted>([weak](const EvtIdentifyCompleted& e) {
    auto self = weak.lock();
    // Acts only while reachability is still unknown, and only for peers that list the AutoNAT
    // protocol.
    if (!self || self->tracker.status() != Reachability::kUnknown) return;
    if (std::find(e.protocols.begin(), e.protocols.end(), kProtocol) == e.protocols.end()) return;
    asio::post(self->host.executor(), [weak] {
      auto s = weak.lock();
      // Not before the boot delay has passed.
      if (s && s->booted) s->WakeAt(Clock::now() + s->options.address_change_delay);
    });
  });
  impl_->host.Spawn(Impl::Loop(impl_));
}

Reachability Client::reachability() const { return impl_->tracker.status(); }
int Client::confidence() const { return impl_->tracker.confidence(); }
std::vector<Multiaddr> Client::CandidateAddrs() const { return impl_->Candidates(); }

awaitable<divi::Result<DialResponse>> Client::Probe(PeerId server) {
  // Holding impl_ keeps the state alive across the await even if the Client is destroyed
  // meanwhile.
  auto self = impl_;
  co_return co_await self->AskWithTimeout(std::move(server));
}

}  // namespace libp2p::autonat
