/*
 * Frames messages as an unsigned varint length followed by that many bytes. MessageReader keeps
 * one buffer and a read position pos_: Held parses the frame at pos_ without changing the buffer,
 * TryRead exposes only that, and Read repeats Held, making room and reading more from the stream
 * until a whole frame is held. WriteMessage encodes the length itself and sends it and the payload
 * in one gathered write.
 */
#include "libp2p/net/msgio.h"

#include <algorithm>

#include <fmt/format.h>

#include "libp2p/multiformats/varint.h"

namespace libp2p {
namespace {
constexpr size_t kReadSize = 64 * 1024;
}

MessageReader::MessageReader(ReadWriter& rw, size_t max_size) : rw_(rw), max_size_(max_size) {}

// need counts the prefix too: with held bytes 05 61 62, used is 1 and length is 5, so need is 6
// and nothing is consumed. The limit is checked before any payload arrives.
divi::Result<std::optional<BytesView>> MessageReader::Held(size_t& need) {
  need = 0;
  BytesView held(buf_.data() + pos_, buf_.size() - pos_);
  if (held.empty()) return std::optional<BytesView>();
  auto decoded = DecodeUvarint(held);
  if (!decoded) {
    if (IsNeedMore(decoded.error())) return std::optional<BytesView>();
    return divi::Error("bad message length: " + decoded.error().message(), kNetProtocol);
  }
  auto [length, used] = *decoded;
  if (length > max_size_) {
    return divi::Error(fmt::format("message of {} bytes exceeds the limit of {}", length, max_size_), kNetLimit);
  }
  if (held.size() - used < length) {
    need = used + length;
    return std::optional<BytesView>();
  }
  pos_ += used + length;
  return std::optional<BytesView>(held.subspan(used, length));
}

divi::Result<std::optional<BytesView>> MessageReader::TryRead() {
  size_t need;
  return Held(need);
}

awaitable<divi::Result<BytesView>> MessageReader::Read() {
  for (;;) {
    size_t need;
    auto held = Held(need);
    if (!held) co_return held.error();
    if (*held) co_return **held;
    // Room for the whole message behind what we hold.
    if (need > 0 && buf_.capacity() - pos_ < need) {
      buf_.Consume(pos_);
      pos_ = 0;
      buf_.Reserve(std::max(need, kReadSize));
    }
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    // Keep room for at least a whole varint, so a length split across reads can always be
    // completed.
    if (buf_.capacity() - buf_.size() < kMaxUvarintSize) {
      buf_.Consume(pos_);
      pos_ = 0;
      buf_.Reserve(kReadSize);
    }
    size_t have = buf_.size();
    auto n = co_await rw_.ReadSome(std::span<uint8_t>(buf_.data() + have, buf_.capacity() - have));
    if (!n) co_return n.error();
    // Bytes past pos_ mean a frame was begun but not finished.
    if (*n == 0) {
      if (have > pos_) co_return divi::Error("stream ended inside a message", kNetProtocol);
      co_return divi::Error("end of stream", kNetEof);
    }
    buf_.Resize(have + *n);
  }
}

awaitable<divi::Status> WriteMessage(ReadWriter& rw, BytesView message) {
  // On the stack: this runs once per packet.
  uint8_t prefix[kMaxUvarintSize];
  size_t n = 0;
  // Seven bits per byte, low group first, high bit set while more follow: 300 gives AC 02.
  for (uint64_t v = message.size(); n < kMaxUvarintSize; v >>= 7) {
    prefix[n++] = uint8_t(v & 0x7f) | (v >= 0x80 ? 0x80 : 0);
    if (v < 0x80) break;
  }
  BytesView parts[] = {BytesView(prefix, n), message};
  co_return co_await rw.Write(std::span<const BytesView>(parts));
}

}  // namespace libp2p
