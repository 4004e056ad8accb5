// Small coroutine helpers shared by the connection stack.
//
// Everything here assumes the objects of one connection are used from one
// executor that runs one handler at a time (a single-threaded io_context or a
// strand): state is then plain data, and "check, then wait" needs no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace libp2p {

using asio::awaitable;
using Clock = std::chrono::steady_clock;

inline constexpr auto kUseAwaitableTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A wake-up for coroutines waiting on a condition. Waiters re-check their
// condition after every wake-up; a notification with nobody waiting is lost,
// which is what a condition variable does too.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  // Returns false when the waiting coroutine itself was cancelled.
  awaitable<bool> Wait() {
    ++waiters_;
    co_await timer_.async_wait(kUseAwaitableTuple);
    --waiters_;
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
  // Cheap when nobody waits, which is the common case on the data path.
  void NotifyAll() {
    if (waiters_ > 0) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  size_t waiters_ = 0;
};

// Coroutines spawned on behalf of one owner, which awaits them all on close.
// A task may hold the last reference to its owner; the bookkeeping therefore
// lives apart from the group and outlasts it when needed.
class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

  template <typename Executor>
  void Spawn(const Executor& ex, awaitable<void> task) {
    ++state_->running;
    asio::co_spawn(ex, std::move(task), [state = state_](std::exception_ptr) {
      --state->running;
      state->done.NotifyAll();
    });
  }
  // Returns early only when the joining coroutine is cancelled.
  awaitable<void> Join() {
    auto state = state_;
    while (state->running > 0) {
      bool ok = co_await state->done.Wait();
      if (!ok) break;
    }
    co_return;
  }
  size_t running() const { return state_->running; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : done(ex) {}
    size_t running = 0;
    Notifier done;
  };
  std::shared_ptr<State> state_;
};

// Runs op with a deadline; nullopt when the deadline came first (op is then
// cancelled and has finished by the time this returns).
template <typename T>
awaitable<std::optional<T>> WithTimeout(awaitable<T> op, Clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto r = co_await (std::move(op) || timer.async_wait(kUseAwaitableTuple));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// The same for operations without a value: true when op finished in time.
inline awaitable<bool> WithTimeout(awaitable<void> op, Clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto r = co_await (std::move(op) || timer.async_wait(kUseAwaitableTuple));
  co_return r.index() == 0;
}

}  // namespace libp2p
