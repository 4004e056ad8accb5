// An asio io_context run on a thread of its own, optionally inside a test
// network namespace: every socket its coroutines make (listeners and
// outbound dials alike) then belongs to that namespace.
//
//   IoThread node(&ns);
//   auto host = node.Call([&]() -> awaitable<Result<...>> { ... });
#pragma once

#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tests/support/netns.h"

namespace divi::testing {

class IoThread {
 public:
  // ns may be null: the thread stays in the test's own namespace.
  explicit IoThread(const NetNs* ns = nullptr) {
    thread_ = std::thread([this, ns] {
      if (ns != nullptr) {
        ns->Within([this] { io_.run(); });
      } else {
        io_.run();
      }
    });
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { Stop(); }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs body() (a function returning an awaitable) on the thread and waits
  // for its result.
  template <typename F>
  auto Call(F body) {
    using T = typename decltype(body())::value_type;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(body), asio::use_future).get();
    } else {
      std::optional<T> out;
      asio::co_spawn(
          io_, [&]() -> asio::awaitable<void> { out.emplace(co_await body()); }, asio::use_future)
          .get();
      return std::move(*out);
    }
  }

  // Lets the io_context run out of work and joins the thread.
  void Stop() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace divi::testing
