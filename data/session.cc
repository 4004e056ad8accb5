/*
 * Implements the session's wake-up signal, the drop log, the process-wide state and the Dispatcher
 * thread. A send queues an item on a channel and bumps Events. The Dispatcher reads the sequence,
 * drains all three channels, and sleeps only when a drain found nothing, until the sequence moves
 * past the value it read.
 */
#include "data/session.h"

#include "applog/applog.h"

namespace divi::data {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    ++seq_;
  }
  // Notifying after the unlock means the woken thread does not block on a mutex that is still
  // held.
  cv_.notify_all();
}

uint64_t Signal::Seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

void Signal::Wait(uint64_t seen, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The stop_token overload also returns when stop is requested, which is how Stop ends a sleeping
  // Run.
  cv_.wait(lock, stop, [&] { return seq_ != seen; });
}

namespace internal {
void LogDrop(const std::string& channel, uint64_t dropped) {
  applog::App().Warn("{} is full: item dropped ({} dropped so far)", channel, dropped);
}
}  // namespace internal

SessionState& Session() {
  static SessionState* s = new SessionState();  // never destroyed: used until exit
  return *s;
}

void SendClose(SessionState& s) {
  s.ConnState.store(kClosing);
  s.CloseChan.TrySend("close");
}

bool SendPeerEvent(SessionState& s) { return s.PeerEventChan.TrySend("peer"); }

bool SendToken(config::Token token, SessionState& s) { return s.TokenChan.TrySend(std::move(token)); }

Dispatcher::Dispatcher(SessionState& s) : s_(s) {}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Dispatcher::Stop() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  // A fresh jthread makes joinable() false, so running() reports stopped and Start can launch a
  // new thread.
  thread_ = std::jthread();
}

bool Dispatcher::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

Dispatcher::Counts Dispatcher::counts() const {
  return Counts{peer_events_.load(), tokens_.load(), closes_.load()};
}

void Dispatcher::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Read the sequence before draining, so a send after the drain wakes us.
    uint64_t seen = s_.Events.Seq();
    if (!DrainOnce()) s_.Events.Wait(seen, stop);
  }
}

bool Dispatcher::DrainOnce() {
  bool any = false;
  while (auto ev = s_.PeerEventChan.TryReceive()) {
    any = true;
    applog::App().Info("peer event: {}", *ev);
    ++peer_events_;
  }
  while (auto token = s_.TokenChan.TryReceive()) {
    any = true;
    // aid and cid identify the account and client: not logged.
    applog::App().Info("legacy token received: server {}, client ip {}, adapter {}", token->Server,
                       token->CIp, token->Cn);
    ++tokens_;
  }
  while (auto req = s_.CloseChan.TryReceive()) {
    any = true;
    int expected = kClosing;
    // Only a closing state turns idle. If a new join moved it on, the exchange fails and expected
    // holds the current state for the log, e.g. 1 while joining.
    if (s_.ConnState.compare_exchange_strong(expected, kIdle)) {
      applog::App().Info("close request: connection closed");
    } else {
      applog::App().Info("close request: connection state is {}, left as it is", expected);
    }
    ++closes_;
  }
  return any;
}

}  // namespace divi::data
