// The process-wide session state: what the client is doing right now, shared
// by the start-up sequence, the control-plane facade, the management API and
// the tray. Nothing here is saved to disk.
//
// Every variable is read and written whole from any thread: integers are
// atomics, texts and times sit behind a small lock. No operation relies on two
// variables changing together.
//
// The three channels are bounded queues whose senders never wait: a send to a
// full channel drops the item, counts it and logs it. The Dispatcher consumes
// all three.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "config/records.h"

namespace divi::data {

// ConnState codes.
inline constexpr int kIdle = 0;
inline constexpr int kJoining = 1;
inline constexpr int kConnected = 2;
inline constexpr int kClosing = 3;  // a close request was sent on CloseChan

// SaasState codes.
inline constexpr int kSaasNotConnected = 0;
inline constexpr int kSaasConnected = 1;
inline constexpr int kSaasGaveUp = 2;

// A value read and written whole from any thread.
template <typename T>
class Shared {
 public:
  T Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Wakes the consumer of a group of channels.
class Signal {
 public:
  void Notify();
  uint64_t Seq() const;
  // Returns when Seq() differs from seen, or when stop is requested.
  void Wait(uint64_t seen, std::stop_token stop);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t seq_ = 0;
};

namespace internal {
void LogDrop(const std::string& channel, uint64_t dropped);
}  // namespace internal

// A bounded queue whose sender never waits.
template <typename T>
class Chan {
 public:
  Chan(std::string name, size_t capacity, Signal* signal)
      : name_(std::move(name)), capacity_(capacity), signal_(signal) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues value, or drops it (counted and logged) when the channel is full.
  bool TrySend(T value) {
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        queued = true;
      }
    }
    if (!queued) {
      internal::LogDrop(name_, dropped_.fetch_add(1, std::memory_order_relaxed) + 1);
      return false;
    }
    if (signal_ != nullptr) signal_->Notify();
    return true;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  const size_t capacity_;
  Signal* const signal_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::atomic<uint64_t> dropped_{0};
};

struct SessionState {
  SessionState() = default;
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  std::atomic<int> ConnState{kIdle};
  std::atomic<int> SaasState{kSaasNotConnected};
  std::atomic<int> JoinedViaSaas{0};  // 1: the connection was made through the control server
  Shared<std::string> CurrentToken;   // network UUID, or the encrypted legacy token text
  Shared<std::string> LocalNodeName;  // empty when not joined
  Shared<std::string> LocalAddress;   // "a.b.c.d/32", empty when not joined
  Shared<std::string> LocalOsName;
  Shared<std::chrono::system_clock::time_point> ConnectTime;  // the epoch before any connect
  Shared<std::string> StartupToken;

  Signal Events;  // wakes the Dispatcher; declared before the channels that use it
  Chan<std::string> PeerEventChan{"PeerEventChan", 10, &Events};
  Chan<config::Token> TokenChan{"TokenChan", 1, &Events};
  Chan<std::string> CloseChan{"CloseChan", 1, &Events};
};

// The process's session state.
SessionState& Session();

// Sets ConnState to 3 (closing), then sends "close" on CloseChan. Never waits;
// every close request goes through here.
void SendClose(SessionState& s = Session());
// Sends "peer" on PeerEventChan; false when it was dropped.
bool SendPeerEvent(SessionState& s = Session());
// Hands a decoded legacy token over on TokenChan; false when it was dropped.
bool SendToken(config::Token token, SessionState& s = Session());

// Consumes the three channels on a thread of its own: logs peer events, logs
// the receipt of a legacy token (never its secret fields) and answers a close
// request by moving ConnState from 3 back to 0 (left alone when a new join has
// already moved it on). Started explicitly; Stop (or destruction) joins it.
class Dispatcher {
 public:
  explicit Dispatcher(SessionState& s = Session());
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Start();  // no effect when running
  void Stop();   // no effect when stopped; items still queued stay queued
  bool running() const;

  struct Counts {
    uint64_t peer_events = 0;
    uint64_t tokens = 0;
    uint64_t closes = 0;
  };
  Counts counts() const;

 private:
  void Run(std::stop_token stop);
  bool DrainOnce();

  SessionState& s_;
  mutable std::mutex mu_;  // Start and Stop
  std::jthread thread_;
  std::atomic<uint64_t> peer_events_{0};
  std::atomic<uint64_t> tokens_{0};
  std::atomic<uint64_t> closes_{0};
};

}  // namespace divi::data
