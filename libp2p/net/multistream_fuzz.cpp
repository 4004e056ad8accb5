// multistream-select lines from the peer, as a listener and as a dialer.
#include <algorithm>
#include <cstring>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "libp2p/net/memory_read_writer.h"
#include "libp2p/net/multistream.h"

using namespace libp2p;

// Every run parses the input as one message and then plays it back to a listener and to a dialer.
// Results are discarded because the harness watches only for crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  (void)multistream::ParseLine(in);
  asio::io_context io;
  asio::co_spawn(
      io,
      [in]() -> awaitable<void> {
        MemoryReadWriter listener_side(in);
        (void)co_await multistream::Negotiate(listener_side, [](std::string_view p) { return p == "/a/1"; });
        // A fresh reader over the same bytes lets the dialer path see the input from its start,
        // however much the listener consumed.
        MemoryReadWriter dialer_side(in);
        const std::string proposals[] = {"/a/1", "/b/1"};
        (void)co_await multistream::Select(dialer_side, proposals);
      },
      asio::detached);
  io.run();
  return 0;
}
