/*
 * Copies a stream's incoming bytes back to it, and serves that as a stream handler.
 */
#include "libp2p/protocols/echo.h"

#include <array>

namespace libp2p {

awaitable<divi::Status> Echo(Stream& stream) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    auto n = co_await stream.ReadSome(buf);
    if (!n) co_return n.error();
    // A zero-length read is the peer's end of stream; only then is our side closed.
    if (*n == 0) break;
    auto written = co_await stream.Write(BytesView(buf.data(), *n));
    if (!written) co_return written;
  }
  co_return co_await stream.CloseWrite();
}

awaitable<void> EchoHandler(std::shared_ptr<Stream> stream) {
  auto st = co_await Echo(*stream);
  if (!st) {
    stream->Reset();
    co_return;
  }
  (void)co_await stream->Close();
}

}  // namespace libp2p
