/*
 * Holds the process-wide sink behind a mutex and mirrors its minimum level in an atomic, so the
 * disabled path costs no locking.
 */
#include "libp2p/log/log.h"

#include <climits>
#include <mutex>

namespace libp2p::log {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const Sink> sink;
};

State& state() {
  static State s;
  return s;
}

// INT_MAX while no sink is installed, so Enabled() is one relaxed load.
std::atomic<int> g_min_level{INT_MAX};

}  // namespace

void SetSink(Sink sink, Level min_level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_min_level.store(s.sink ? static_cast<int>(min_level) : INT_MAX, std::memory_order_relaxed);
}

void ClearSink() { SetSink(nullptr, Level::kError); }

bool Enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view component, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // The sink is copied out and called outside the lock, so a SetSink during the call neither
    // waits for it nor destroys the sink that is running.
    sink = s.sink;
  }
  if (sink) (*sink)(level, component, message);
}

}  // namespace libp2p::log
