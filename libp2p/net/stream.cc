/*
 * Implements the shared read helpers: ReadExact, built on any ReadSome, and SecureConnection's
 * buffering of a decrypted chunk so that ReadSome and ReadChunk calls can be mixed.
 */
#include "libp2p/net/stream.h"
#include "libp2p/net/secure.h"

#include <algorithm>
#include <cstring>

namespace libp2p {

awaitable<divi::Status> ReadWriter::ReadExact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await ReadSome(buf.subspan(got));
    if (!n) co_return n.error();
    // A zero-byte read before buf is full means the peer closed early.
    if (*n == 0) co_return divi::Error("unexpected end of stream", kNetEof);
    got += *n;
  }
  co_return divi::Status::Ok();
}

awaitable<divi::Result<BytesView>> SecureConnection::ReadChunk() {
  // Bytes left over from a partial ReadSome come out first, as a single view.
  if (!leftover_.empty()) co_return std::exchange(leftover_, BytesView());
  co_return co_await ReadNextChunk();
}

awaitable<divi::Result<size_t>> SecureConnection::ReadSome(std::span<uint8_t> buf) {
  if (leftover_.empty()) {
    auto chunk = co_await ReadNextChunk();
    if (!chunk) co_return chunk.error();
    // An empty chunk is the peer's orderly close, reported to the caller as 0.
    if (chunk->empty()) co_return size_t{0};
    leftover_ = *chunk;
  }
  size_t n = std::min(buf.size(), leftover_.size());
  std::memcpy(buf.data(), leftover_.data(), n);
  leftover_ = leftover_.subspan(n);
  co_return n;
}

}  // namespace libp2p
