// The yamux session fed arbitrary bytes from the peer, in chunks of varying
// size, while we accept, read and open streams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "libp2p/net/secure.h"
#include "libp2p/net/yamux.h"

namespace {

using namespace libp2p;

// Plays back the given chunks as the peer's bytes and discards every write. After Close, or once
// the chunks are used up, it returns an empty chunk, which the session reads as the peer closing.
class FuzzConnection final : public SecureConnection {
 public:
  explicit FuzzConnection(std::vector<BytesView> chunks) : chunks_(std::move(chunks)) {}
  awaitable<divi::Status> Write(std::span<const BytesView>) override { co_return divi::Status::Ok(); }
  void Close() override { closed_ = true; }
  const PeerId& local_peer() const override { return peer_; }
  const PeerId& remote_peer() const override { return peer_; }
  const Multiaddr& local_addr() const override { return addr_; }
  const Multiaddr& remote_addr() const override { return addr_; }
  const std::optional<std::string>& early_muxer() const override { return muxer_; }

 protected:
  awaitable<divi::Result<BytesView>> ReadNextChunk() override {
    if (closed_ || next_ == chunks_.size()) co_return BytesView();
    co_return chunks_[next_++];
  }

 private:
  std::vector<BytesView> chunks_;
  size_t next_ = 0;
  bool closed_ = false;
  PeerId peer_;
  Multiaddr addr_;
  std::optional<std::string> muxer_;
};

}  // namespace

// The low bit of the first byte picks the direction; the other seven bits set the chunk size
// 1..128. For example, 0x05 means outbound with 3-byte chunks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Direction direction = (data[0] & 1) ? Direction::kOutbound : Direction::kInbound;
  size_t chunk = (data[0] >> 1) + 1;
  BytesView rest(data + 1, size - 1);
  std::vector<BytesView> chunks;
  while (!rest.empty()) {
    size_t n = std::min(chunk, rest.size());
    chunks.push_back(rest.first(n));
    rest = rest.subspan(n);
  }
  asio::io_context io;
  YamuxOptions options;
  // A zero interval sends only the first ping, and the short close timeout lets the reaper finish
  // quickly, so io.run returns soon after the input ends.
  options.keepalive_interval = std::chrono::seconds(0);
  options.close_timeout = std::chrono::milliseconds(10);
  // Small limits let short inputs reach the refusal paths for streams and pending accepts.
  options.max_streams = 16;
  options.max_pending_inbound = 4;
  auto conn = NewYamuxConnection(io.get_executor(), std::make_shared<FuzzConnection>(std::move(chunks)),
                                 direction, options);
  asio::co_spawn(
      io,
      [conn]() -> awaitable<void> {
        // Accepts until the session ends, echoing one read of each stream back to the peer.
        for (;;) {
          auto s = co_await conn->AcceptStream();
          if (!s) break;
          std::array<uint8_t, 512> buf;
          auto n = co_await (*s)->ReadSome(buf);
          if (n && *n > 0) (void)co_await (*s)->Write(BytesView(buf.data(), *n));
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [conn]() -> awaitable<void> {
        // Exercises the outbound path: SYN, a 100-byte data frame and a FIN.
        auto s = co_await conn->OpenStream();
        if (!s) co_return;
        std::array<uint8_t, 100> out{};
        (void)co_await (*s)->Write(BytesView(out));
        (void)co_await (*s)->CloseWrite();
      },
      asio::detached);
  // Returns once the session has ended on end of input and every coroutine has finished.
  io.run();
  return 0;
}
