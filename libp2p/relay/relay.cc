/*
 * Frames relay control messages with an unsigned-varint length prefix and wraps a relay stream as
 * a raw connection. ReadRelayMessage reads the prefix one byte at a time, so nothing past the
 * message is taken from the stream and what follows stays for the relayed connection.
 * CircuitConnection passes reads and writes to the stream, counts the bytes and resets the stream
 * once the data limit is crossed.
 */
#include "libp2p/relay/relay.h"

#include <fmt/format.h>

#include "libp2p/multiformats/varint.h"
#include "libp2p/net/errors.h"

namespace libp2p {

bool IsRelay(const Multiaddr& addr) {
  for (const auto& c : addr.Components()) {
    if (c.code == multiaddr_code::kP2pCircuit) return true;
  }
  return false;
}

awaitable<divi::Result<Bytes>> ReadRelayMessage(ReadWriter& rw, size_t max_size) {
  uint64_t length = 0;
  // Seven bits per byte, low bits first. The loop stops at i == 9, so at most nine bytes (63 bits)
  // are read and the shift never reaches 64.
  for (int i = 0;; i++) {
    if (i == 9) co_return divi::Error("message length too long", kNetProtocol);
    uint8_t b = 0;
    auto st = co_await rw.ReadExact(std::span<uint8_t>(&b, 1));
    if (!st) co_return st.error();
    // A zero byte after the first adds no bits. For example, 0x80 0x00 encodes 0 in two bytes and
    // is refused here.
    if (i > 0 && b == 0) co_return divi::Error("message length not minimally encoded", kNetProtocol);
    length |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  // This is checked before allocating, so a hostile prefix cannot size out. For example, 0x81 0x20
  // gives 1 | 32 << 7 = 4097, which is over the 4096 default.
  if (length > max_size) {
    co_return divi::Error(fmt::format("message of {} bytes exceeds the limit of {}", length, max_size),
                          kNetLimit);
  }
  Bytes out(length);
  if (length > 0) {
    auto st = co_await rw.ReadExact(out);
    if (!st) co_return st.error();
  }
  co_return out;
}

awaitable<divi::Status> WriteRelayMessage(ReadWriter& rw, BytesView message) {
  Bytes prefix;
  EncodeUvarint(message.size(), prefix);
  const BytesView bufs[] = {prefix, message};
  co_return co_await rw.Write(std::span<const BytesView>(bufs));
}

CircuitConnection::CircuitConnection(std::shared_ptr<Stream> stream, Multiaddr local, Multiaddr remote,
                                     RelayLimit limit)
    : stream_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)), limit_(limit) {}

awaitable<divi::Result<size_t>> CircuitConnection::ReadSome(std::span<uint8_t> buf) {
  auto n = co_await stream_->ReadSome(buf);
  if (!n) co_return n;
  read_ += *n;
  // Bytes are counted after the read, so the read that crosses the limit returns an error and its
  // bytes in buf are not reported.
  if (limit_.data_bytes && read_ > *limit_.data_bytes) {
    stream_->Reset();
    co_return divi::Error("relay data limit reached", kNetLimit);
  }
  co_return n;
}

awaitable<divi::Status> CircuitConnection::Write(std::span<const BytesView> bufs) {
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  // The limit is checked before sending, so a write that would cross it sends nothing and written_
  // is not raised.
  if (limit_.data_bytes && written_ + total > *limit_.data_bytes) {
    stream_->Reset();
    co_return divi::Error("relay data limit reached", kNetLimit);
  }
  written_ += total;
  co_return co_await stream_->Write(bufs);
}

void CircuitConnection::Close() { stream_->Reset(); }

}  // namespace libp2p
