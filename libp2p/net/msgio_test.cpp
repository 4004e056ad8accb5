/*
 * Checks MessageReader against bytes sent over a real TCP pair. A table of wire contents is read
 * until a final error, whose NetError code is compared. A run of WriteMessage frames is then read
 * back in batches of one Read followed by TryRead. The helpers build frames here rather than
 * through WriteMessage.
 */
#include "libp2p/net/msgio.h"

#include <string>
#include <vector>

#include <asio/detached.hpp>

#include "libp2p/net/test_util.h"

namespace libp2p {
namespace {

using testing::RunAsync;

constexpr size_t kLimit = 4 * 1024 * 1024;

// Low seven bits first; 0 still yields one byte.
Bytes Varint(uint64_t v) {
  Bytes out;
  do {
    out.push_back(uint8_t(v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    v >>= 7;
  } while (v > 0);
  return out;
}

// A frame of n bytes of 0x5a, which the reads below check for.
Bytes Message(size_t n) {
  Bytes out = Varint(n);
  out.resize(out.size() + n, 0x5a);
  return out;
}

TEST(MessageReaderTest, ReadsWhatTheWireHoldsWithinTheLimit) {
  struct Case {
    const char* name;
    Bytes wire;                    // what the peer sends before closing
    std::vector<size_t> messages;  // sizes read in order before the final result
    int final_code;                // NetError of the read after them
  };
  auto cat = [](std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The non-minimal and ten-byte prefixes must be refused by the decoder. The truncated message
  // yields its first frame, then ends three bytes into one that claims ten. The truncated length
  // ends after a prefix byte that promises more.
  std::vector<Case> cases = {
      {"clean end", cat({Message(3), Message(0), Message(70000)}), {3, 0, 70000}, kNetEof},
      {"exactly the limit", Message(kLimit), {kLimit}, kNetEof},
      {"one byte over the limit", Message(kLimit + 1), {}, kNetLimit},
      {"non-minimal length", Bytes{0x80, 0x00}, {}, kNetProtocol},
      {"ten-byte length",
       Bytes{0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01},
       {},
       kNetProtocol},
      {"truncated message", cat({Message(5), Bytes{0x0a, 1, 2, 3}}), {5}, kNetProtocol},
      {"truncated length", Bytes{0x80}, {}, kNetProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&c](asio::io_context& io) -> awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      CO_ASSERT_TRUE(pair.dialer && pair.listener);
      bool written = false;
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            // Fails when the reader gives up early; that is fine.
            (void)co_await pair.dialer->Write(BytesView(c.wire));
            // Closing after the write is how the reader sees end of stream.
            pair.dialer->Close();
            written = true;
          },
          asio::detached);
      MessageReader reader(*pair.listener, kLimit);
      for (size_t expected : c.messages) {
        auto m = co_await reader.Read();
        EXPECT_TRUE(m.ok());
        if (!m) break;
        EXPECT_EQ(m->size(), expected);
        EXPECT_TRUE(std::all_of(m->begin(), m->end(), [](uint8_t b) { return b == 0x5a; }));
      }
      auto last = co_await reader.Read();
      // Closing our end first lets a writer stuck on a frame the reader refused fail. The wait
      // below keeps pair, c and written alive until the writer coroutine, which holds them by
      // reference, has finished.
      pair.listener->Close();
      asio::steady_timer poll(io);
      while (!written) {
        poll.expires_after(std::chrono::milliseconds(5));
        co_await poll.async_wait(kUseAwaitableTuple);
      }
      CO_ASSERT_TRUE(!last);
      EXPECT_EQ(last.error().code(), c.final_code) << last.error().message();
    });
  }
}

TEST(MessageReaderTest, WriterAndReaderAgreeOverManyMessages) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    // Held in a shared_ptr because the writer coroutine captures it by value rather than referring
    // to this frame.
    auto pair = std::make_shared<testing::TcpPair>(co_await testing::MakeTcpPair());
    CO_ASSERT_TRUE(pair->dialer && pair->listener);
    constexpr int kCount = 2000;
    asio::co_spawn(
        io,
        [pair]() -> awaitable<void> {
          for (int i = 0; i < kCount; i++) {
            // Sizes step by 37 modulo 3000 (i = 100 gives 700), and each byte is i cut to eight
            // bits, so order is checked as well as size.
            Bytes m(size_t(i * 37 % 3000), uint8_t(i));
            auto st = co_await WriteMessage(*pair->dialer, m);
            if (!st) break;
          }
          pair->dialer->Close();
        },
        asio::detached);
    // Each wait is followed by every message already held: their views stay
    // valid together until the next wait.
    // The writer gets ahead first, so that reads find several messages.
    asio::steady_timer ahead(io, std::chrono::milliseconds(20));
    co_await ahead.async_wait(kUseAwaitableTuple);
    MessageReader reader(*pair->listener, kLimit);
    int good = 0;
    size_t largest_batch = 0;
    std::vector<BytesView> batch;
    while (good < kCount) {
      auto m = co_await reader.Read();
      if (!m) break;
      batch.assign(1, *m);
      for (;;) {
        auto next = reader.TryRead();
        CO_ASSERT_TRUE(next.ok());
        if (!*next) break;
        batch.push_back(**next);
      }
      largest_batch = std::max(largest_batch, batch.size());
      for (BytesView v : batch) {
        const int i = good;
        if (i >= kCount || v.size() != size_t(i * 37 % 3000) ||
            !std::all_of(v.begin(), v.end(), [i](uint8_t b) { return b == uint8_t(i); })) {
          break;
        }
        good++;
      }
    }
    EXPECT_EQ(good, kCount);
    // More than one view in a batch shows that TryRead found frames already held.
    EXPECT_GT(largest_batch, 1u);
    auto end = co_await reader.Read();
    // The dialer closed between frames, so the end is kNetEof rather than kNetProtocol.
    EXPECT_TRUE(!end && end.error().code() == kNetEof);
    pair->listener->Close();
  });
}

}  // namespace
}  // namespace libp2p
