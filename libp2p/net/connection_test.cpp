// The whole stack, both ends ours, over real loopback TCP.
#include <array>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "libp2p/net/multistream.h"
#include "libp2p/net/noise.h"
#include "libp2p/net/noise_handshake.h"
#include "libp2p/net/test_util.h"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::NewKey;
using testing::NewTransport;
using testing::RunAsync;

// Seeds a Mersenne Twister with the given seed, so equal (n, seed) pairs always produce equal
// bytes. Each test can then rebuild its expected data, and different seeds give different payloads
// to different streams.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// Collects a stream until ReadSome reports 0, which is end of stream. Any read error is returned
// in place of the bytes gathered so far, so a caller gets either the whole stream or an error.
awaitable<divi::Result<Bytes>> ReadAll(Stream& s) {
  Bytes out;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Echoes every stream the peer opens until end of stream, then half-closes.
awaitable<void> EchoServer(std::shared_ptr<MuxedConnection> conn) {
  // Each accepted stream gets its own detached coroutine on this executor, so a slow stream never
  // holds up the accept loop or the other echoes.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->AcceptStream();
    // AcceptStream fails once the connection is closed, and that ends the loop.
    if (!s) co_return;
    // The lambda takes the stream's shared_ptr by value as a parameter, so the stream lives as
    // long as the echo coroutine does, not just this loop iteration.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Stream> s) -> awaitable<void> {
          std::array<uint8_t, 32768> buf;
          for (;;) {
            auto n = co_await s->ReadSome(buf);
            // An error or end of stream stops echoing. Only then is the write side half-closed, so
            // the peer's ReadAll sees its own data back followed by end of stream.
            if (!n || *n == 0) break;
            auto step = co_await s->Write(BytesView(buf.data(), *n));
            // A failed write returns without CloseWrite, leaving the stream as the failure left
            // it.
            if (!step) co_return;
          }
          (void)co_await s->CloseWrite();
        }(*s),
        asio::detached);
  }
}

// The two transports, the server's listener and both ends of one upgraded connection. Connect
// fills them in order, so a failed Connect leaves the later members null.
struct Pair {
  std::shared_ptr<TcpTransport> client_transport, server_transport;
  std::shared_ptr<ConnectionListener> listener;
  std::shared_ptr<MuxedConnection> client, server;

  // Each member is checked first, so a Pair that Connect only half filled can still be closed.
  // Connections go before the listener.
  awaitable<void> Close() {
    if (client) co_await client->Close();
    if (server) co_await server->Close();
    if (listener) co_await listener->Close();
  }
};

// Builds two transports, listens on an ephemeral loopback port and dials it. The dial passes the
// server upgrader's peer id, so the upgrade must prove the server is that peer. Accept comes after
// Dial and returns the server side of the same connection.
awaitable<bool> Connect(asio::io_context& io, Pair& p, UpgraderOptions server_options = {},
                        UpgraderOptions client_options = {},
                        std::string_view listen = "/ip4/127.0.0.1/tcp/0") {
  p.client_transport = NewTransport(io, client_options);
  p.server_transport = NewTransport(io, server_options);
  auto l = p.server_transport->Listen(Addr(listen));
  if (!l) {
    ADD_FAILURE() << l.error().message();
    co_return false;
  }
  p.listener = *l;
  // The listener's address is read back after Listen, so it carries the port the system chose
  // instead of the requested 0.
  auto c =
      co_await p.client_transport->Dial(p.listener->addr(), p.server_transport->upgrader()->local_peer());
  if (!c) {
    ADD_FAILURE() << c.error().message();
    co_return false;
  }
  p.client = *c;
  auto s = co_await p.listener->Accept();
  if (!s) {
    ADD_FAILURE() << s.error().message();
    co_return false;
  }
  p.server = *s;
  co_return true;
}

// One connection, checked for identity and addressing on both ends, then used for 64 streams at
// once, each echoed by the server.
TEST(ConnectionTest, AuthenticatesBothSidesAndEchoesManyConcurrentStreams) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    Pair p;
    CO_ASSERT_TRUE(co_await Connect(io, p));
    EXPECT_EQ(p.client->remote_peer(), p.server_transport->upgrader()->local_peer());
    EXPECT_EQ(p.server->remote_peer(), p.client_transport->upgrader()->local_peer());
    EXPECT_EQ(p.client->remote_addr(), p.listener->addr());
    // The server sees the client's local address as the remote one, so both ends agree on the same
    // TCP socket pair.
    EXPECT_EQ(p.server->remote_addr(), p.client->local_addr());
    EXPECT_EQ(p.client->direction(), Direction::kOutbound);
    EXPECT_EQ(p.server->direction(), Direction::kInbound);
    EXPECT_FALSE(p.client->IsRelayed());
    asio::co_spawn(io, EchoServer(p.server), asio::detached);

    constexpr int kStreams = 64;
    int ok = 0;
    Notifier done(io.get_executor());
    int finished = 0;
    // Payload sizes grow with i, from 100000 bytes for i = 0 to 100000 + 63 * 1000 = 163000 bytes
    // for i = 63, each with its own seed.
    for (int i = 0; i < kStreams; i++) {
      asio::co_spawn(
          io,
          [&, i]() -> awaitable<void> {
            auto s = co_await p.client->OpenStream();
            if (s) {
              // Streams opened by the dialling side are expected to carry odd ids.
              EXPECT_EQ((*s)->id() % 2, 1u);
              Bytes data = RandomBytes(100000 + i * 1000, i);
              auto reader = [&]() -> awaitable<divi::Result<Bytes>> { co_return co_await ReadAll(**s); };
              // The && short-circuits, so CloseWrite is only tried after the whole payload was
              // written. The echo is read only after end of stream is sent, so the reply is the
              // full echo.
              bool wrote = (co_await (*s)->Write(BytesView(data))).ok() && (co_await (*s)->CloseWrite()).ok();
              auto back = co_await reader();
              if (wrote && back && *back == data) ok++;
            }
            // Counted whether or not the stream opened, so the wait below always ends. Success is
            // tracked separately in ok.
            finished++;
            done.NotifyAll();
          },
          asio::detached);
    }
    while (finished < kStreams) co_await done.Wait();
    EXPECT_EQ(ok, kStreams);
    co_await p.Close();
  });
}

// Sends 24 MiB on one stream to a reader that starts late and reads in 50000-byte pieces. The
// writer must be held back by the receive window instead of buffering everything.
TEST(ConnectionTest, LargeTransferWaitsForTheReceiveWindow) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    Pair p;
    CO_ASSERT_TRUE(co_await Connect(io, p));
    constexpr size_t kSize = 24 * 1024 * 1024;
    Bytes data = RandomBytes(kSize, 7);
    size_t received = 0;
    bool equal = true;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto s = co_await p.server->AcceptStream();
          if (!s) co_return;
          // A slow start: the writer must stop at the window, not buffer it all.
          asio::steady_timer t(io, 300ms);
          co_await t.async_wait(kUseAwaitableTuple);
          std::vector<uint8_t> buf(50000);
          for (;;) {
            auto n = co_await (*s)->ReadSome(buf);
            if (!n || *n == 0) break;
            // Each piece is compared with the source at the current offset. For example, the
            // second 50000-byte read is checked against data[50000..100000).
            equal = equal && std::equal(buf.begin(), buf.begin() + *n, data.begin() + received);
            received += *n;
          }
        },
        asio::detached);
    auto s = co_await p.client->OpenStream();
    CO_ASSERT_OK(s);
    // Write returns once every byte has been accepted for sending, which can need the late reader
    // to open the window several times.
    auto st = co_await (*s)->Write(BytesView(data));
    CO_ASSERT_OK(st);
    CO_ASSERT_OK(co_await (*s)->CloseWrite());
    asio::steady_timer t(io, 50ms);
    // Polls every 20 ms until the reader has counted every byte. The 50 ms given at construction
    // is overwritten before the first wait.
    while (received < kSize) {
      t.expires_after(20ms);
      co_await t.async_wait(kUseAwaitableTuple);
    }
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(equal);
    // After this much traffic the client connection is expected to report a round-trip time above
    // zero.
    EXPECT_GT(p.client->rtt(), Clock::duration::zero());
    co_await p.Close();
  });
}

// A writer that always has more to send must not keep a small message of
// another stream out of the write queue: writers waiting for room take turns.
TEST(ConnectionTest, SmallWriteGetsThroughWhileAnotherStreamFillsTheQueue) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    Pair p;
    CO_ASSERT_TRUE(co_await Connect(io, p));
    // Caps the bulk writer at 256 MiB, so the test ends even if the small write never got through.
    constexpr size_t kBulkLimit = 256 * 1024 * 1024;
    size_t bulk_sent = 0;
    size_t bulk_sent_when_small_done = 0;
    bool small_done = false;
    // Drains the bulk stream on the server side.
    auto sink = [](std::shared_ptr<Stream> s) -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n || *n == 0) break;
      }
    };
    // The single byte makes the stream reach the server so AcceptStream can return it, before the
    // bulk writer starts.
    auto bulk = co_await p.client->OpenStream();
    CO_ASSERT_OK(bulk);
    CO_ASSERT_OK(co_await (*bulk)->Write(AsBytes("b")));
    auto bulk_in = co_await p.server->AcceptStream();
    CO_ASSERT_OK(bulk_in);
    // The sink discards everything, so the bulk stream is limited by the write queue and not by a
    // reader falling behind.
    asio::co_spawn(io, sink(*bulk_in), asio::detached);
    auto small = co_await p.client->OpenStream();
    CO_ASSERT_OK(small);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          std::vector<uint8_t> chunk(65536, 0x42);
          // Writes 64 KiB chunks until the small write is done or the cap is hit. bulk_sent counts
          // only chunks whose Write returned success.
          while (!small_done && bulk_sent < kBulkLimit) {
            auto st = co_await (*bulk)->Write(chunk);
            if (!st) break;
            bulk_sent += chunk.size();
          }
          (void)co_await (*bulk)->CloseWrite();
        },
        asio::detached);
    // Let the bulk writer fill the queue first.
    while (bulk_sent < 4 * 1024 * 1024) {
      asio::steady_timer t(io, 1ms);
      co_await t.async_wait(kUseAwaitableTuple);
    }
    // This write has to wait its turn behind the bulk writer that is already waiting for room in
    // the queue.
    CO_ASSERT_OK(co_await (*small)->Write(AsBytes("ping")));
    small_done = true;
    // Snapshot of bulk progress when the small message got through. The check below allows 2 MiB
    // of bulk data beyond the 4 MiB head start.
    bulk_sent_when_small_done = bulk_sent;
    CO_ASSERT_OK(co_await (*small)->CloseWrite());
    // The message waited for at most a few queue-fulls of bulk data, not for
    // the bulk transfer to end.
    EXPECT_LT(bulk_sent_when_small_done, 4 * 1024 * 1024 + 2 * 1024 * 1024);
    // The small stream is accepted only now, after both writes, so its bytes and end of stream
    // were already sent. ReadAll then returns without waiting for more.
    auto small_in = co_await p.server->AcceptStream();
    CO_ASSERT_OK(small_in);
    auto got = co_await ReadAll(**small_in);
    CO_ASSERT_OK(got);
    EXPECT_EQ(AsString(*got), "ping");
    co_await p.Close();
  });
}

// A stream dropped right after its writing side was closed: the peer reads
// every byte and a clean end of stream, and can still send (more than one
// window) without being reset.
TEST(ConnectionTest, DroppingAClosedStreamLetsThePeerFinish) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    Pair p;
    CO_ASSERT_TRUE(co_await Connect(io, p));
    Bytes data = RandomBytes(100000, 3);
    {
      auto s = co_await p.client->OpenStream();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await (*s)->Write(BytesView(data)));
      CO_ASSERT_OK(co_await (*s)->CloseWrite());
    }
    auto in = co_await p.server->AcceptStream();
    CO_ASSERT_OK(in);
    auto got = co_await ReadAll(**in);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, data);
    // One MiB is sent back toward the stream the client dropped. Both the write and its CloseWrite
    // must succeed, not end in a reset.
    Bytes reply(1024 * 1024, 0x5a);
    CO_ASSERT_OK(co_await (*in)->Write(BytesView(reply)));
    CO_ASSERT_OK(co_await (*in)->CloseWrite());
    // The connection is still good for new streams both ways.
    asio::co_spawn(io, EchoServer(p.server), asio::detached);
    auto again = co_await p.client->OpenStream();
    CO_ASSERT_OK(again);
    CO_ASSERT_OK(co_await (*again)->Write(AsBytes("still here")));
    CO_ASSERT_OK(co_await (*again)->CloseWrite());
    auto echoed = co_await ReadAll(**again);
    CO_ASSERT_OK(echoed);
    EXPECT_EQ(AsString(*echoed), "still here");
    co_await p.Close();
  });
}

// The client half-closes after its question. The server reads to that end of stream and only then
// answers, so the client's read side must stay open after CloseWrite.
TEST(ConnectionTest, HalfCloseLetsTheOtherDirectionFinish) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    Pair p;
    CO_ASSERT_TRUE(co_await Connect(io, p));
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto s = co_await p.server->AcceptStream();
          if (!s) co_return;
          auto got = co_await ReadAll(**s);  // until the client's end of stream
          EXPECT_TRUE(got && AsString(*got) == "question");
          EXPECT_TRUE((co_await (*s)->Write(AsBytes("answer"))).ok());
          EXPECT_TRUE((co_await (*s)->CloseWrite()).ok());
        },
        asio::detached);
    auto s = co_await p.client->OpenStream();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await (*s)->Write(AsBytes("question")));
    CO_ASSERT_OK(co_await (*s)->CloseWrite());
    // Writing after CloseWrite must fail on the local side.
    EXPECT_FALSE((co_await (*s)->Write(AsBytes("more"))).ok());
    auto answer = co_await ReadAll(**s);
    CO_ASSERT_OK(answer);
    EXPECT_EQ(AsString(*answer), "answer");
    co_await p.Close();
  });
}

TEST(ConnectionTest, ResetReachesTheOtherSideInBothDirections) {
  // Runs the same checks twice, with either end doing the reset.
  for (bool client_resets : {true, false}) {
    SCOPED_TRACE(client_resets ? "client resets" : "server resets");
    RunAsync([client_resets](asio::io_context& io) -> awaitable<void> {
      Pair p;
      CO_ASSERT_TRUE(co_await Connect(io, p));
      auto c = co_await p.client->OpenStream();
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(co_await (*c)->Write(AsBytes("hello")));
      auto s = co_await p.server->AcceptStream();
      CO_ASSERT_OK(s);
      std::array<uint8_t, 5> buf;
      // Reading the five bytes of "hello" makes sure the stream exists on both ends before the
      // reset.
      CO_ASSERT_OK(co_await (*s)->ReadExact(buf));
      // References into the two Result values, so the reset and the checks act on the same stream
      // objects the test opened.
      auto& resetter = client_resets ? *c : *s;
      auto& victim = client_resets ? *s : *c;
      resetter->Reset();
      auto r = co_await victim->ReadSome(buf);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().code(), kNetReset);
      // After a reset both ends fail writes with kNetReset: the victim because it was told, the
      // resetter because it reset locally.
      EXPECT_EQ((co_await victim->Write(AsBytes("x"))).error().code(), kNetReset);
      EXPECT_EQ((co_await resetter->Write(AsBytes("x"))).error().code(), kNetReset);
      // The connection itself carries on.
      auto again = co_await p.client->OpenStream();
      CO_ASSERT_OK(again);
      CO_ASSERT_OK(co_await (*again)->Write(AsBytes("fine")));
      auto s2 = co_await p.server->AcceptStream();
      CO_ASSERT_OK(s2);
      std::array<uint8_t, 4> fine;
      CO_ASSERT_OK(co_await (*s2)->ReadExact(fine));
      co_await p.Close();
    });
  }
}

// Two limits, each set to 3 on the server. The first case accepts streams as they arrive, so only
// max_streams applies. The second never accepts, so three streams sit in the pending queue. Either
// way the fourth stream goes over the limit.
TEST(ConnectionTest, StreamsBeyondTheLimitsAreRefused) {
  struct Case {
    const char* name;
    size_t max_streams;
    size_t max_pending;
    bool accept;  // whether the server accepts streams as they come
  };
  for (const Case& c : {Case{"open streams", 3, 32, true}, Case{"unaccepted streams", 64, 3, false}}) {
    SCOPED_TRACE(c.name);
    RunAsync([c](asio::io_context& io) -> awaitable<void> {
      UpgraderOptions server;
      server.yamux.max_streams = c.max_streams;
      server.yamux.max_pending_inbound = c.max_pending;
      Pair p;
      CO_ASSERT_TRUE(co_await Connect(io, p, server));
      std::vector<std::shared_ptr<Stream>> accepted;
      std::vector<std::shared_ptr<Stream>> opened;
      for (int i = 0; i < 4; i++) {
        auto s = co_await p.client->OpenStream();
        CO_ASSERT_OK(s);
        // The write makes each stream reach the server, so the limit is applied to it.
        CO_ASSERT_OK(co_await (*s)->Write(AsBytes("x")));
        opened.push_back(*s);
        if (c.accept && i < 3) {
          auto a = co_await p.server->AcceptStream();
          CO_ASSERT_OK(a);
          accepted.push_back(*a);
        }
      }
      // The fourth is refused with a reset; the first three live on.
      std::array<uint8_t, 1> buf;
      // The refusal shows up as a reset on the fourth stream's read. The connection stays open and
      // the first stream still takes writes.
      auto r = co_await opened[3]->ReadSome(buf);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().code(), kNetReset);
      EXPECT_FALSE(p.client->IsClosed());
      EXPECT_TRUE((co_await opened[0]->Write(AsBytes("y"))).ok());
      co_await p.Close();
    });
  }
}

// The listener's real peer differs from the one the dialler expects, so authentication must fail
// and say so in the message.
TEST(ConnectionTest, DialFailsWhenAnotherPeerAnswers) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    auto server = NewTransport(io);
    auto client = NewTransport(io);
    auto l = server->Listen(Addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_OK(l);
    PeerId someone_else = PeerId::FromPublicKey(NewKey().GetPublic());
    auto c = co_await client->Dial((*l)->addr(), someone_else);
    CO_ASSERT_TRUE(!c);
    EXPECT_EQ(c.error().code(), kNetAuth);
    EXPECT_NE(c.error().message().find("mismatch"), std::string::npos) << c.error().message();
    // The same through a /p2p/ suffix.
    auto named = (*l)->addr().Encapsulate(Addr("/p2p/" + someone_else.ToString()));
    auto c2 = co_await client->Dial(named);
    CO_ASSERT_TRUE(!c2);
    EXPECT_EQ(c2.error().code(), kNetAuth);
    co_await (*l)->Close();
  });
}

// A responder that runs the real handshake but signs its static key with a
// key other than the identity it presents.
awaitable<void> ForgingResponder(TcpListener& listener) {
  // Skips the transport's upgrader: only the Noise protocol id is accepted in multistream
  // negotiation, then the responder side of the XX handshake is run by hand.
  auto raw = co_await listener.Accept();
  if (!raw) co_return;
  auto& conn = **raw;
  auto proto =
      co_await multistream::Negotiate(conn, [](std::string_view p) { return p == kNoiseProtocolId; });
  if (!proto) co_return;
  auto hs = noise::XXHandshake::Create(false);
  uint8_t len[2];
  auto got_len = co_await conn.ReadExact(len);
  if (!got_len) co_return;
  // The first handshake message has a two-byte big-endian length prefix. For example, bytes {0x01,
  // 0x20} give 256 + 32 = 288.
  Bytes m1(size_t(len[0]) << 8 | len[1]);
  auto got_m1 = co_await conn.ReadExact(m1);
  if (!got_m1) co_return;
  EXPECT_TRUE(hs->ReadMessage(m1).ok());
  PrivateKey shown = NewKey(), signer = NewKey();
  // The signed text is the fixed prefix followed by this handshake's static key. It is signed with
  // signer, while the payload presents shown's public key, so checking the signature against the
  // presented key fails.
  Bytes to_sign(AsBytes("noise-libp2p-static-key:").begin(), AsBytes("noise-libp2p-static-key:").end());
  to_sign.insert(to_sign.end(), hs->local_static().begin(), hs->local_static().end());
  NoisePayload payload{shown.GetPublic().Marshal(), *signer.Sign(to_sign), {"/yamux/1.0.0"}};
  auto m2 = hs->WriteMessage(EncodeNoisePayload(payload));
  // Big-endian two-byte length for the reply. For example, a 300-byte message gives {1, 44}.
  // Prefix and message go out in one gathered write.
  uint8_t l2[2] = {uint8_t(m2->size() >> 8), uint8_t(m2->size())};
  BytesView parts[] = {BytesView(l2, 2), *m2};
  (void)co_await conn.Write(std::span<const BytesView>(parts));
  // Keeps the socket open until the dialler gives up, so the client fails on the signature and not
  // on a closed connection.
  std::array<uint8_t, 1> rest;
  (void)co_await conn.ReadSome(rest);  // until the dialler hangs up
}

TEST(ConnectionTest, DialFailsOnABadHandshakeSignature) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    // A plain TCP listener with no upgrader, so the only responder is the forging coroutine.
    auto listener = TcpListener::Listen(io.get_executor(), Addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_OK(listener);
    asio::co_spawn(io, ForgingResponder(**listener), asio::detached);
    auto client = NewTransport(io);
    // No expected peer is given, so the dial can only fail on the signature itself.
    auto c = co_await client->Dial((*listener)->addr());
    CO_ASSERT_TRUE(!c);
    EXPECT_EQ(c.error().code(), kNetAuth);
    EXPECT_NE(c.error().message().find("signature"), std::string::npos) << c.error().message();
  });
}

// Builds a 12-byte header: version, type, 16-bit flags, 32-bit id and 32-bit length, all
// big-endian, followed by body bytes of 0xab. For example, Frame(0, 1, 1, 2, 0) gives {0,1, 0,1,
// 0,0,0,2, 0,0,0,0}. The length field is set independently of body, so a header can claim any
// amount.
Bytes Frame(uint8_t version, uint8_t type, uint16_t flags, uint32_t id, uint32_t length, size_t body = 0) {
  Bytes f = {version,
             type,
             uint8_t(flags >> 8),
             uint8_t(flags),
             uint8_t(id >> 24),
             uint8_t(id >> 16),
             uint8_t(id >> 8),
             uint8_t(id),
             uint8_t(length >> 24),
             uint8_t(length >> 16),
             uint8_t(length >> 8),
             uint8_t(length)};
  // Pads with 0xab so a body is not all zero bytes.
  f.resize(f.size() + body, 0xab);
  return f;
}

TEST(ConnectionTest, MalformedYamuxFramesCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The server side is a bare Noise responder; our dialler runs yamux as a
  // client (odd stream ids), so the server's streams are even.
  std::vector<Case> cases = {
      {"bad version", Frame(1, 1, 1, 2, 0)},
      {"unknown type", Frame(0, 7, 0, 2, 0)},
      {"data on stream 0", Frame(0, 0, 0, 0, 4, 4)},
      {"window update on stream 0", Frame(0, 1, 0, 0, 10)},
      {"ping on a stream", Frame(0, 2, 1, 2, 0)},
      {"go away on a stream", Frame(0, 3, 0, 2, 0)},
      {"ping with both flags", Frame(0, 2, 3, 0, 9)},
      {"stream id of the wrong side", Frame(0, 1, 1, 3, 0)},
      {"data beyond the window",
       [] {
         // The first frame opens stream 2, the same frame that is sent twice in the next case. The
         // data frame then carries 256 KiB plus one byte on that stream.
         Bytes b = Frame(0, 1, 1, 2, 0);
         Bytes d = Frame(0, 0, 0, 2, 256 * 1024 + 1, 256 * 1024 + 1);
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }()},
      {"stream opened twice",
       [] {
         Bytes b = Frame(0, 1, 1, 2, 0);
         Bytes d = Frame(0, 1, 1, 2, 0);
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }()},
  };
  // Each case gets a fresh listener, server key and client connection, so one malformed frame
  // cannot affect the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&c](asio::io_context& io) -> awaitable<void> {
      auto listener = TcpListener::Listen(io.get_executor(), Addr("/ip4/127.0.0.1/tcp/0"));
      CO_ASSERT_OK(listener);
      PrivateKey server_key = NewKey();
      bool got_go_away = false;
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            // The server is a bare Noise responder with yamux listed in its NoiseConfig. It sends
            // the raw bytes straight over the secure channel, with no yamux of its own to check
            // them.
            auto raw = co_await (*listener)->Accept();
            if (!raw) co_return;
            auto agreed = co_await multistream::Negotiate(
                **raw, [](std::string_view p) { return p == kNoiseProtocolId; });
            if (!agreed) co_return;
            NoiseConfig config{&server_key, {"/yamux/1.0.0"}, std::nullopt};
            auto secure = co_await NoiseSecure(std::move(*raw), false, config);
            if (!secure) co_return;
            (void)co_await (*secure)->Write(BytesView(c.bytes));
            // Expect a GoAway with the protocol error code among what comes back.
            Bytes in;
            std::array<uint8_t, 4096> buf;
            for (;;) {
              auto n = co_await (*secure)->ReadSome(buf);
              if (!n || *n == 0) break;
              in.insert(in.end(), buf.begin(), buf.begin() + *n);
            }
            // Walks the reply in 12-byte steps, as if no frame had a body. A type byte of 3 with 1
            // as the last byte of the length field counts as the GoAway. A data frame would bring
            // a body that breaks the stepping, so the walk stops there.
            for (size_t at = 0; at + 12 <= in.size(); at += 12) {
              if (in[at + 1] == 3 && in[at + 11] == 1) got_go_away = true;
              if (in[at + 1] == 0) break;  // a data frame; not expected here
            }
          },
          asio::detached);
      // The dial has no expected peer, so the server's freshly made key is accepted.
      auto client = NewTransport(io);
      auto conn = co_await client->Dial((*listener)->addr());
      CO_ASSERT_OK(conn);
      std::optional<divi::Error> reason;
      (*conn)->OnClose([&](const divi::Error& e) { reason = e; });
      asio::steady_timer t(io);
      // Waits up to 200 × 10 ms = 2 s for the connection to report why it closed.
      for (int i = 0; i < 200 && !reason; i++) {
        t.expires_after(10ms);
        co_await t.async_wait(kUseAwaitableTuple);
      }
      CO_ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(reason->code(), kNetProtocol) << reason->message();
      co_await (*conn)->Close();
      // Gives the server coroutine time to read to the end and scan the reply before got_go_away
      // is checked.
      t.expires_after(50ms);
      co_await t.async_wait(kUseAwaitableTuple);
      EXPECT_TRUE(got_go_away);
    });
  }
}

// A listener that secures one connection with Noise (offering the given
// muxers inside the handshake) and hands it to then.
awaitable<void> BareNoiseServer(TcpListener& listener, std::vector<std::string> muxers,
                                std::function<awaitable<void>(std::shared_ptr<SecureConnection>)> then) {
  // Secures exactly one accepted connection as the Noise responder, using a key made here. The
  // muxer list given in NoiseConfig is what the handshake offers. The secured connection is passed
  // to then and awaited.
  auto raw = co_await listener.Accept();
  if (!raw) co_return;
  auto agreed =
      co_await multistream::Negotiate(**raw, [](std::string_view p) { return p == kNoiseProtocolId; });
  if (!agreed) co_return;
  PrivateKey key = NewKey();
  NoiseConfig config{&key, std::move(muxers), std::nullopt};
  auto secure = co_await NoiseSecure(std::move(*raw), false, config);
  if (!secure) co_return;
  co_await then(*secure);
}

// The server offers no muxer inside the handshake, so the dialler must agree on yamux through
// multistream on the secure channel afterwards.
TEST(ConnectionTest, NegotiatesYamuxAfterTheHandshakeWhenNotOfferedInside) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    auto listener = TcpListener::Listen(io.get_executor(), Addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_OK(listener);
    asio::co_spawn(io,
                   BareNoiseServer(**listener, {},
                                   [&io](std::shared_ptr<SecureConnection> conn) -> awaitable<void> {
                                     auto agreed = co_await multistream::Negotiate(
                                         *conn, [](std::string_view p) { return p == kYamuxProtocolId; });
                                     if (!agreed) co_return;
                                     // Built directly as the inbound side, so the dialler's
                                     // streams are accepted and echoed.
                                     auto muxed =
                                         NewYamuxConnection(io.get_executor(), conn, Direction::kInbound, {});
                                     co_await EchoServer(muxed);
                                   }),
                   asio::detached);
    auto client = NewTransport(io);
    auto conn = co_await client->Dial((*listener)->addr());
    CO_ASSERT_OK(conn);
    auto s = co_await (*conn)->OpenStream();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await (*s)->Write(AsBytes("over yamux")));
    CO_ASSERT_OK(co_await (*s)->CloseWrite());
    auto back = co_await ReadAll(**s);
    CO_ASSERT_OK(back);
    EXPECT_EQ(AsString(*back), "over yamux");
    co_await (*conn)->Close();
  });
}

// The server never answers pings. With a 50 ms interval and a 200 ms timeout the client must close
// the connection itself, reporting kNetTimeout.
TEST(ConnectionTest, KeepAliveClosesAConnectionWhosePeerWentSilent) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    auto listener = TcpListener::Listen(io.get_executor(), Addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_OK(listener);
    bool client_gone = false;
    asio::co_spawn(io,
                   BareNoiseServer(**listener, {"/yamux/1.0.0"},
                                   [&](std::shared_ptr<SecureConnection> conn) -> awaitable<void> {
                                     // Never answers a ping; holds the socket until the client hangs up.
                                     std::array<uint8_t, 4096> buf;
                                     for (;;) {
                                       auto n = co_await conn->ReadSome(buf);
                                       if (!n || *n == 0) break;
                                     }
                                     // Set once the server's read loop ends, which happens when
                                     // the client closes the socket.
                                     client_gone = true;
                                   }),
                   asio::detached);
    UpgraderOptions options;
    options.yamux.keepalive_interval = 50ms;
    options.yamux.keepalive_timeout = 200ms;
    auto client = NewTransport(io, options);
    auto conn = co_await client->Dial((*listener)->addr());
    CO_ASSERT_OK(conn);
    std::optional<divi::Error> reason;
    (*conn)->OnClose([&](const divi::Error& e) { reason = e; });
    asio::steady_timer t(io);
    // Waits up to 300 × 10 ms = 3 s for the server to see the client hang up.
    for (int i = 0; i < 300 && !client_gone; i++) {
      t.expires_after(10ms);
      co_await t.async_wait(kUseAwaitableTuple);
    }
    CO_ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->code(), kNetTimeout) << reason->message();
    EXPECT_TRUE(client_gone);
    co_await (*conn)->Close();
  });
}

TEST(ConnectionTest, DialAnyTakesTheAddressThatWorks) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    auto server = NewTransport(io);
    auto l = server->Listen(Addr("/ip6/::1/tcp/0"));
    CO_ASSERT_OK(l);
    // Listening on port 0 must report the port actually bound, not "0".
    EXPECT_NE((*l)->addr().ValueFor("tcp"), std::optional<std::string>("0"));
    // A port nobody listens on (just released) refuses at once.
    auto probe = TcpListener::Listen(io.get_executor(), Addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_OK(probe);
    Multiaddr dead = (*probe)->addr();
    (*probe)->Close();
    TcpTransportOptions tcp;
    // Staggers the dial attempts by 50 ms. The dead address comes first, so success shows the live
    // one was still tried.
    tcp.dial_stagger = 50ms;
    auto client = NewTransport(io, {}, tcp);
    std::vector<Multiaddr> addrs = {dead, (*l)->addr()};
    auto c = co_await client->DialAny(addrs, server->upgrader()->local_peer());
    CO_ASSERT_OK(c);
    EXPECT_EQ((*c)->remote_addr(), (*l)->addr());
    // A list where every address is dead must fail.
    std::vector<Multiaddr> dead_only = {dead, dead};
    auto none = co_await client->DialAny(dead_only);
    EXPECT_FALSE(none.ok());
    co_await (*c)->Close();
    co_await (*l)->Close();
  });
}

// Closing the client must end its streams and its ability to open new ones, and the server must
// notice.
TEST(ConnectionTest, CloseEndsStreamsAndTellsThePeer) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    Pair p;
    CO_ASSERT_TRUE(co_await Connect(io, p));
    std::optional<divi::Error> server_reason;
    p.server->OnClose([&](const divi::Error& e) { server_reason = e; });
    auto s = co_await p.client->OpenStream();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await (*s)->Write(AsBytes("x")));
    auto accepted = co_await p.server->AcceptStream();
    CO_ASSERT_OK(accepted);
    co_await p.client->Close();
    EXPECT_TRUE(p.client->IsClosed());
    EXPECT_FALSE((co_await (*s)->Write(AsBytes("y"))).ok());
    EXPECT_FALSE((co_await p.client->OpenStream()).ok());
    // The server sees the end: reads fail or end, and accept fails.
    auto next = co_await p.server->AcceptStream();
    EXPECT_FALSE(next.ok());
    EXPECT_TRUE(server_reason.has_value());
    std::array<uint8_t, 4> buf;
    // The one byte "x" written before the close is still delivered before the stream fails.
    auto r = co_await (*accepted)->ReadSome(buf);
    EXPECT_TRUE(r.ok() && *r == 1);  // what was sent before the close still arrives
    auto r2 = co_await (*accepted)->ReadSome(buf);
    EXPECT_FALSE(r2.ok());
    co_await p.Close();
  });
}

}  // namespace
}  // namespace libp2p
