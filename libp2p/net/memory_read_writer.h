// A ReadWriter over fixed bytes, for fuzz targets and tests: reads serve the
// bytes in order and then end of stream; writes are swallowed.
#pragma once

#include <algorithm>
#include <cstring>

#include "libp2p/net/stream.h"

namespace libp2p {

class MemoryReadWriter final : public ReadWriter {
 public:
  explicit MemoryReadWriter(BytesView in) : in_(in) {}
  awaitable<divi::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), in_.size());
    if (n > 0) std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  awaitable<divi::Status> Write(std::span<const BytesView>) override { co_return divi::Status::Ok(); }
  using ReadWriter::Write;

 private:
  BytesView in_;
};

}  // namespace libp2p
