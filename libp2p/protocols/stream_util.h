// Ending a stream without a reset: the side that finishes first closes its
// write side and waits for the peer's end of stream, since dropping a stream
// the peer has not finished resets it and may discard data still in flight.
#pragma once

#include <array>
#include <chrono>

#include "libp2p/net/async.h"
#include "libp2p/net/stream.h"

namespace libp2p {

inline awaitable<void> DrainUntilEof(Stream& stream) {
  std::array<uint8_t, 512> buf;
  for (;;) {
    auto n = co_await stream.ReadSome(buf);
    if (!n || *n == 0) co_return;
  }
}

inline awaitable<void> CloseAfterPeer(Stream& stream, Clock::duration timeout = std::chrono::seconds(10)) {
  auto closed = co_await stream.CloseWrite();
  if (!closed.ok()) co_return;
  bool finished = co_await WithTimeout(DrainUntilEof(stream), timeout);
  if (!finished) stream.Reset();
}

}  // namespace libp2p
