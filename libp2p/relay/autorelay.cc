/*
 * Keeps reservations on relays and feeds the relayed addresses they give into the host's
 * advertised set. RelayAddrsState holds the latest relayed addresses and reachability under its
 * mutex, and its factory appends the addresses unless reachability is public. AutoRelay::Impl runs
 * one loop on the host's executor. After a boot delay, each round asks the peer source for
 * candidates, drops held relays that are no longer offered or connected, reserves or refreshes the
 * rest, and publishes the address list. The loop then sleeps until the next poll or the earliest
 * refresh, or until poked.
 */
#include "libp2p/relay/autorelay.h"

#include <algorithm>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "libp2p/log/log.h"
#include "libp2p/relay/messages.h"

namespace libp2p {
namespace {

constexpr std::string_view kLog = "autorelay";

uint64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AddrsFactory RelayAddrsState::Factory(AddrsFactory next) {
  // Runs next first, then adds each relayed address not already present. For example, [A] with
  // relayed [A, R] gives [A, R]. Unknown and private reachability both append; only public returns
  // the list unchanged.
  return [this, next = std::move(next)](std::vector<Multiaddr> addrs) {
    if (next) addrs = next(std::move(addrs));
    std::lock_guard lock(mu_);
    if (reachability_ == Reachability::kPublic) return addrs;
    for (const auto& a : relayed_) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    return addrs;
  };
}

Reachability RelayAddrsState::reachability() const {
  std::lock_guard lock(mu_);
  return reachability_;
}

std::vector<Multiaddr> RelayAddrsState::relayed() const {
  std::lock_guard lock(mu_);
  return relayed_;
}

void RelayAddrsState::Set(std::vector<Multiaddr> relayed) {
  std::lock_guard lock(mu_);
  relayed_ = std::move(relayed);
}

void RelayAddrsState::SetReachability(Reachability r) {
  std::lock_guard lock(mu_);
  reachability_ = r;
}

struct AutoRelay::Impl : std::enable_shared_from_this<Impl> {
  Impl(Host& h, RelayClient& c, std::shared_ptr<RelayAddrsState> s, AutoRelayOptions o)
      : host(h), client(c), state(std::move(s)), options(std::move(o)), wake(h.executor()) {}

  struct Held {
    RelayReservation reservation;
    Clock::time_point refresh_at;
  };

  Host& host;
  RelayClient& client;
  std::shared_ptr<RelayAddrsState> state;
  AutoRelayOptions options;
  Notifier wake;
  bool alive = true;
  bool poked = false;
  std::map<PeerId, Held> held;
  EventBus::Subscription reach_sub;
  EventBus::Subscription conn_sub;

  // Collects the addresses of all held reservations in map order. It stores them and signals an
  // address change only when the list differs, so rounds that change nothing do not make the host
  // re-announce.
  void Publish() {
    std::vector<Multiaddr> addrs;
    for (const auto& [id, h] : held) {
      for (auto& a : RelayedAddrs(h.reservation)) addrs.push_back(std::move(a));
    }
    if (addrs == state->relayed()) return;
    state->Set(std::move(addrs));
    host.SignalAddressChange();
  }

  void Poke() {
    // The flag covers a poke that arrives while a round runs and nobody is waiting: the next
    // SleepFor then returns at once.
    poked = true;
    wake.NotifyAll();
  }

  awaitable<void> SleepFor(Clock::duration d) {
    if (poked) co_return;
    asio::steady_timer timer(host.executor(), d);
    using namespace asio::experimental::awaitable_operators;
    // Wakes on whichever comes first, the timer or a notification.
    co_await (timer.async_wait(kUseAwaitableTuple) || wake.Wait());
  }

  awaitable<void> Run() {
    {
      asio::steady_timer boot(host.executor(), options.boot_delay);
      co_await boot.async_wait(kUseAwaitableTuple);
    }
    while (alive && !host.closed()) {
      poked = false;
      co_await Round();
      if (!alive) break;
      // Sleeps until the sooner of the next poll and the earliest refresh. The 10 ms floor keeps
      // overdue refreshes from looping with zero sleep.
      auto next = Clock::now() + options.poll_interval;
      for (const auto& [id, h] : held) next = std::min(next, h.refresh_at);
      co_await SleepFor(std::max(next - Clock::now(), Clock::duration(std::chrono::milliseconds(10))));
      // Stops the loop once the spawned task has been cancelled, for example by the host's Close.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;
    }
  }

  awaitable<void> Round() {
    auto candidates =
        options.peer_source ? options.peer_source(options.max_reservations) : std::vector<AddrInfo>{};
    if (candidates.size() > options.max_reservations) candidates.resize(options.max_reservations);
    // A min_candidates of 0 is treated as 1. For example, with min_candidates 2 and one candidate
    // offered, every held relay is dropped and nothing is reserved.
    bool enough = candidates.size() >= std::max<size_t>(options.min_candidates, 1);
    // Relays no longer offered, or whose connection went away, are dropped.
    std::erase_if(held, [&](const auto& e) {
      bool offered = enough && std::any_of(candidates.begin(), candidates.end(),
                                           [&](const AddrInfo& c) { return c.id == e.first; });
      return !offered || !host.IsConnected(e.first);
    });
    Publish();
    if (!enough) co_return;
    for (const auto& c : candidates) {
      auto it = held.find(c.id);
      // Held relays whose refresh time has not come yet are skipped.
      if (it != held.end() && Clock::now() < it->second.refresh_at) continue;
      auto r = co_await client.Reserve(c);
      // The destructor may have run during the await. Impl is still owned by the task, but it must
      // stop touching the host and state.
      if (!alive) co_return;
      if (!r) {
        log::Debug(kLog, "reservation on {} failed: {}", c.id.ToString(), r.error().message());
        // A failed refresh keeps the old reservation until its expiry has passed, so its addresses
        // stay published until then.
        if (it != held.end() && UnixNow() >= it->second.reservation.expire_unix) held.erase(it);
        continue;
      }
      log::Info(kLog, "reserved a slot on relay {}", c.id.ToString());
      // The refresh time is derived from the relay's expiry and the current wall-clock time.
      auto refresh = Clock::now() + relay_msg::ReservationRefreshIn(r->expire_unix, UnixNow());
      held[c.id] = Held{std::move(*r), refresh};
    }
    Publish();
  }
};

AutoRelay::AutoRelay(Host& host, RelayClient& client, std::shared_ptr<RelayAddrsState> state,
                     AutoRelayOptions options)
    : impl_(std::make_shared<Impl>(host, client, std::move(state), std::move(options))) {
  // Handlers hold only a weak pointer, so a pending event cannot keep Impl alive after the task
  // has ended.
  std::weak_ptr<Impl> weak = impl_;
  auto ex = host.executor();
  // Events may come from any thread; the work is done on the host's.
  impl_->reach_sub = host.event_bus().Subscribe<EvtLocalReachabilityChanged>(
      [weak, ex](const EvtLocalReachabilityChanged& e) {
        asio::post(ex, [weak, r = e.reachability] {
          auto impl = weak.lock();
          if (!impl || !impl->alive) return;
          impl->state->SetReachability(r);
          if (!impl->host.closed()) impl->host.SignalAddressChange();
        });
      });
  impl_->conn_sub = host.event_bus().Subscribe<EvtPeerConnectednessChanged>(
      [weak, ex](const EvtPeerConnectednessChanged& e) {
        // Only disconnections matter. A poke is made only for a relay that is held, so the next
        // round drops it promptly.
        if (e.connected) return;
        asio::post(ex, [weak, peer = e.peer] {
          auto impl = weak.lock();
          if (impl && impl->alive && impl->held.contains(peer)) impl->Poke();
        });
      });
}

AutoRelay::~AutoRelay() {
  // Clearing alive stops the loop and any already posted handlers. Resetting the subscriptions
  // stops new events from arriving.
  impl_->alive = false;
  impl_->reach_sub.Reset();
  impl_->conn_sub.Reset();
}

void AutoRelay::Start() {
  auto impl = impl_;
  // The coroutine takes impl by value, so Impl lives as long as the task does, even past
  // AutoRelay's destruction.
  impl->host.Spawn([](std::shared_ptr<Impl> impl) -> awaitable<void> { co_await impl->Run(); }(impl));
}

void AutoRelay::Poke() { impl_->Poke(); }

std::vector<PeerId> AutoRelay::Relays() const {
  std::vector<PeerId> out;
  // Lists the relays in map order, which is PeerId order.
  for (const auto& [id, h] : impl_->held) out.push_back(id);
  return out;
}

}  // namespace libp2p
