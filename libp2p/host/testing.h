// Helpers for tests that run hosts on loopback: one io_context per test, run
// on the test's thread until the test coroutine ends.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "libp2p/host/host.h"
#include "libp2p/log/log.h"

// ASSERT_* cannot be used in coroutines (they `return`).
#define CO_ASSERT_TRUE(cond)                       \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "assertion failed: " #cond;   \
    co_return;                                     \
  }

namespace libp2p::testing {

// DIVI_TEST_LOG=1 in the environment writes the stack's log to stderr.
inline const bool kLogInstalled = [] {
  if (std::getenv("DIVI_TEST_LOG") == nullptr) return false;
  log::SetSink(
      [](log::Level level, std::string_view component, std::string_view message) {
        fprintf(stderr, "[%d] %.*s: %.*s\n", static_cast<int>(level), static_cast<int>(component.size()),
                component.data(), static_cast<int>(message.size()), message.data());
      },
      log::Level::kDebug);
  return true;
}();

// Runs body to its end and then the io_context until it has no work left,
// which fails the test when something the body started is still running.
inline void RunTest(std::function<awaitable<void>(asio::any_io_executor)> body,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "test coroutine did not finish";
  if (error) std::rethrow_exception(error);
  ASSERT_TRUE(io.stopped()) << "work left on the io_context after the test";
}

inline std::unique_ptr<Host> MakeHost(asio::any_io_executor ex, HostOptions options = {}) {
  if (options.listen_addrs.empty()) options.listen_addrs.push_back(*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"));
  auto host = NewHost(std::move(ex), std::move(options));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message());
  return std::move(*host);
}

inline AddrInfo InfoOf(const Host& host) { return AddrInfo{host.id(), host.Addrs()}; }

inline awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUseAwaitableTuple);
}

// Polls cond every few milliseconds for at most limit.
inline awaitable<bool> Eventually(std::function<bool()> cond,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) co_return false;
    co_await Sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace libp2p::testing
