// Helpers for the connection stack's tests: run a coroutine to completion on
// a fresh io_context, and assertions usable inside coroutines.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "libp2p/crypto/keys.h"
#include "libp2p/net/async.h"
#include "libp2p/net/tcp_transport.h"

// Works like gtest's ASSERT_TRUE, which cannot be used in a coroutine because it expands to a
// plain return. It records a failure and co_returns, so it is usable only in coroutines returning
// void.
#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

// result is evaluated up to three times, so pass a variable, not a call with side effects.
#define CO_ASSERT_OK(result)                                                  \
  do {                                                                        \
    if (!(result)) {                                                          \
      ADD_FAILURE() << "failed: " #result ": " << (result).error().message(); \
      co_return;                                                              \
    }                                                                         \
  } while (0)

namespace libp2p::testing {

// Runs body(io) until it and everything it left behind have finished.
template <typename Body>
void RunAsync(Body body) {
  asio::io_context io;
  bool finished = false;
  // The handler sets finished and turns a std::exception that escaped body into a test failure.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "exception: " << ex.what();
      }
    }
  });
  // run returns only when no work is left, so tasks body spawned and left running also finish
  // first.
  io.run();
  // This check fails if body never completed, for example if it waited on something that never
  // happened and the io_context ran out of work.
  EXPECT_TRUE(finished);
}

inline PrivateKey NewKey() { return *PrivateKey::GenerateEd25519(); }

inline std::shared_ptr<TcpTransport> NewTransport(asio::io_context& io, UpgraderOptions options = {},
                                                  TcpTransportOptions tcp = {}) {
  return std::make_shared<TcpTransport>(io.get_executor(), std::make_shared<Upgrader>(NewKey(), options),
                                        tcp);
}

// The parse result is dereferenced without a check, so this is only for literals known to parse.
inline Multiaddr Addr(std::string_view text) { return *Multiaddr::FromString(text); }

// Both ends of one loopback TCP connection.
struct TcpPair {
  std::unique_ptr<TcpConnection> dialer;
  std::unique_ptr<TcpConnection> listener;
};
// If listening, dialling or accepting fails, the pair comes back with null pointers, and callers
// must check both.
inline awaitable<TcpPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, Addr("/ip4/127.0.0.1/tcp/0"));
  TcpPair pair;
  if (!l) co_return pair;
  // Dialling before accepting works because the kernel completes the connection into the listen
  // backlog before Accept runs.
  auto d = co_await TcpDial((*l)->addr(), std::chrono::seconds(5));
  auto a = co_await (*l)->Accept();
  if (d && a) {
    pair.dialer = std::move(*d);
    pair.listener = std::move(*a);
  }
  co_return pair;
}

}  // namespace libp2p::testing
