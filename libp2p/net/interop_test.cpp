// Our connection stack against js-libp2p (tests/interop/net_peer.mjs), both
// ways, on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <openssl/sha.h>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include "libp2p/net/multistream.h"
#include "libp2p/net/test_util.h"
#include "libp2p/protocols/echo.h"

// Passed to posix_spawnp so the node child inherits this process's environment, including the PATH
// used to find node.
extern char** environ;

namespace libp2p {
namespace {

using testing::Addr;
using testing::NewTransport;
using testing::RunAsync;

// Protocols served by HandleStream: echo, one the receiving side resets after its first read, a
// sink that answers with size and digest, and ping, served by the echo loop.
constexpr std::string_view kEcho = kEchoProtocol;
constexpr std::string_view kReset = "/divi/reset/1.0.0";
constexpr std::string_view kSink = "/divi/sink/1.0.0";
constexpr std::string_view kPing = "/ipfs/ping/1.0.0";

// DIVI_INTEROP_DIR is a macro; HaveNode also looks there for node_modules/libp2p.
const std::filesystem::path kPeerScript = std::filesystem::path(DIVI_INTEROP_DIR) / "net_peer.mjs";

// A node process with its stdin and stdout on pipes.
class NodePeer {
 public:
  // Both pipes are close-on-exec so the parent's ends never reach the child; dup2 onto fds 0 and 1
  // gives the child copies without that flag, and stderr is inherited. The child's ends are closed
  // here, so the peer's exit shows as end of file on stdout_ and closing stdin_ is end of input to
  // it. Both fds are kept even when spawning fails, so the destructor closes them.
  bool Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv = {"node", kPeerScript.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return rc == 0;
  }
  // Blocking: the first line the peer prints.
  std::string ReadLine() {
    // Stops at a newline, end of file or a read error and returns what came before, without the
    // newline; empty when the peer exits without printing.
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The caller owns the fd afterwards, and the destructor leaves it alone.
  int TakeStdout() { return std::exchange(stdout_, -1); }
  // Closes stdin first, then polls for exit 100 times at 50 ms, five seconds, before SIGKILL and a
  // blocking reap.
  ~NodePeer() {
    if (stdin_ >= 0) close(stdin_);  // the listening peer exits on end of input
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(50000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// The peer's libp2p package under DIVI_INTEROP_DIR and a runnable node are both needed; each test
// skips otherwise.
bool HaveNode() {
  return std::filesystem::exists(std::filesystem::path(DIVI_INTEROP_DIR) / "node_modules" / "libp2p") &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

// Lowercase hex, two digits per byte, 64 characters in all, the form compared in the sink reply.
std::string Sha256Hex(BytesView data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  std::string out;
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Deterministic for a seed; each byte is the low eight bits of one generator output.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// Collects until ReadSome returns 0 for end of stream; on an error the bytes gathered so far are
// dropped and the error returned.
awaitable<divi::Result<Bytes>> ReadAll(Stream& s) {
  Bytes out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

struct ServerStats {
  int resets_seen = 0;
  int streams = 0;
};

// The test protocols on our side, behind multistream; anything else (the
// peer's identify, for one) is answered "na".
awaitable<void> HandleStream(std::shared_ptr<Stream> s, ServerStats& stats) {
  // Unknown proposals, identify among them, get na; a failed negotiation just drops the stream.
  auto proto = co_await multistream::Negotiate(
      *s, [](std::string_view p) { return p == kEcho || p == kReset || p == kSink || p == kPing; });
  if (!proto) co_return;
  stats.streams++;
  std::vector<uint8_t> buf(65536);
  if (*proto == kEcho || *proto == kPing) {
    auto st = co_await Echo(*s);
    if (!st && st.error().code() == kNetReset) stats.resets_seen++;
  } else if (*proto == kReset) {
    (void)co_await s->ReadSome(buf);
    s->Reset();
  } else {
    // Reads to end of stream, replies "<size> <sha256 hex>", then closes its write side; a reset
    // while reading is counted.
    auto all = co_await ReadAll(*s);
    if (!all) {
      if (all.error().code() == kNetReset) stats.resets_seen++;
      co_return;
    }
    (void)co_await s->Write(AsBytes(fmt::format("{} {}", all->size(), Sha256Hex(*all))));
    (void)co_await s->CloseWrite();
  }
}

// Each accepted stream runs in its own detached coroutine; the loop ends when AcceptStream fails.
// stats must outlive them all.
awaitable<void> Serve(std::shared_ptr<MuxedConnection> conn, ServerStats& stats) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(ex, HandleStream(*s, stats), asio::detached);
  }
}

// Proposes exactly one protocol; the stream is returned only if the peer accepts it.
awaitable<divi::Result<std::shared_ptr<Stream>>> Open(MuxedConnection& conn, std::string_view protocol) {
  auto s = co_await conn.OpenStream();
  if (!s) co_return s.error();
  const std::string protocols[] = {std::string(protocol)};
  auto agreed = co_await multistream::Select(**s, protocols);
  if (!agreed) co_return agreed.error();
  co_return *s;
}

TEST(JsInteropTest, WeDialJs) {
  if (!HaveNode()) GTEST_SKIP() << "node or tests/interop/node_modules missing";
  NodePeer peer;
  ASSERT_TRUE(peer.Start({"listen"}));
  // The js peer prints LISTEN and its multiaddr; substr(7) drops that prefix.
  std::string line = peer.ReadLine();
  ASSERT_EQ(line.rfind("LISTEN ", 0), 0u) << line;
  Multiaddr js_addr = Addr(line.substr(7));
  RunAsync([&](asio::io_context& io) -> awaitable<void> {
    auto transport = NewTransport(io);
    auto conn = co_await transport->Dial(js_addr);
    CO_ASSERT_OK(conn);
    // The peer id authenticated on the connection must equal the /p2p/ part of the address dialed.
    EXPECT_EQ("/p2p/" + (*conn)->remote_peer().ToString(),
              js_addr.ToString().substr(js_addr.ToString().find("/p2p/")));
    ServerStats stats;
    // Serving on the dialed connection lets the js side open streams to us too.
    asio::co_spawn(io, Serve(*conn, stats), asio::detached);

    // Many concurrent echo streams.
    constexpr int kStreams = 24;
    int good = 0, finished = 0;
    // Each finished stream bumps finished and wakes the waiter, which rechecks the count.
    Notifier done(io.get_executor());
    for (int i = 0; i < kStreams; i++) {
      asio::co_spawn(
          io,
          [&, i]() -> awaitable<void> {
            auto s = co_await Open(**conn, kEcho);
            if (s) {
              // Lengths 200000 to 200069, distinct per stream, with the index as seed.
              Bytes data = RandomBytes(200000 + 3 * i, i);
              auto wrote = co_await (*s)->Write(BytesView(data));
              auto closed = co_await (*s)->CloseWrite();
              auto back = co_await ReadAll(**s);
              if (wrote.ok() && closed.ok() && back && *back == data) good++;
              if (!back) ADD_FAILURE() << back.error().message();
            } else {
              ADD_FAILURE() << s.error().message();
            }
            finished++;
            done.NotifyAll();
          },
          asio::detached);
    }
    while (finished < kStreams) co_await done.Wait();
    EXPECT_EQ(good, kStreams);

    // A multi-megabyte transfer, checked by the peer's digest.
    {
      auto s = co_await Open(**conn, kSink);
      CO_ASSERT_OK(s);
      Bytes data = RandomBytes(12 * 1024 * 1024 + 5, 99);
      CO_ASSERT_OK(co_await (*s)->Write(BytesView(data)));
      CO_ASSERT_OK(co_await (*s)->CloseWrite());
      auto answer = co_await ReadAll(**s);
      CO_ASSERT_OK(answer);
      EXPECT_EQ(std::string(AsString(*answer)), fmt::format("{} {}", data.size(), Sha256Hex(data)));
    }

    // The peer resets.
    {
      // The peer resets after its first read, so our read ends in kNetReset rather than end of
      // stream.
      auto s = co_await Open(**conn, kReset);
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await (*s)->Write(AsBytes("hello")));
      auto r = co_await ReadAll(**s);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().code(), kNetReset) << r.error().message();
    }

    // We reset, and the connection carries on.
    {
      auto s = co_await Open(**conn, kEcho);
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await (*s)->Write(AsBytes("partial")));
      (*s)->Reset();
      auto again = co_await Open(**conn, kEcho);
      CO_ASSERT_OK(again);
      CO_ASSERT_OK(co_await (*again)->Write(AsBytes("still here")));
      CO_ASSERT_OK(co_await (*again)->CloseWrite());
      auto back = co_await ReadAll(**again);
      CO_ASSERT_OK(back);
      EXPECT_EQ(AsString(*back), "still here");
    }
    EXPECT_FALSE((*conn)->IsClosed());
    co_await (*conn)->Close();
  });
}

TEST(JsInteropTest, JsDialsUs) {
  if (!HaveNode()) GTEST_SKIP() << "node or tests/interop/node_modules missing";
  RunAsync([&](asio::io_context& io) -> awaitable<void> {
    auto transport = NewTransport(io);
    // Port 0 lets the system pick a free port; the /p2p/ suffix added below tells the dialer which
    // peer id to expect.
    auto listener = transport->Listen(Addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT_OK(listener);
    auto our_addr =
        (*listener)->addr().Encapsulate(Addr("/p2p/" + transport->upgrader()->local_peer().ToString()));
    ServerStats stats;
    std::vector<std::shared_ptr<MuxedConnection>> conns;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (;;) {
            auto c = co_await (*listener)->Accept();
            if (!c) co_return;
            conns.push_back(*c);
            asio::co_spawn(io, Serve(*c, stats), asio::detached);
          }
        },
        asio::detached);

    NodePeer peer;
    CO_ASSERT_TRUE(peer.Start({"dial", our_addr.ToString(), "20", "300000"}));
    // From here on reads are asynchronous, so the io_context keeps serving the peer's streams
    // while waiting; the blocking ReadLine would stall it.
    asio::posix::stream_descriptor out(io, peer.TakeStdout());
    std::string text;
    // Everything up to RESULT, then the rest of that line, collects in text for the checks and
    // failure messages.
    auto [ec, n] =
        co_await asio::async_read_until(out, asio::dynamic_buffer(text), "RESULT", kUseAwaitableTuple);
    auto [ec2, n2] =
        co_await asio::async_read_until(out, asio::dynamic_buffer(text), "\n", kUseAwaitableTuple);
    EXPECT_NE(text.find("RESULT ok"), std::string::npos) << text;
    EXPECT_GE(stats.streams, 23);  // 20 echo, the reset, the sink, a ping
    // At least one stream the js side opened was reset while we were reading it.
    EXPECT_GE(stats.resets_seen, 1);
    CO_ASSERT_TRUE(!conns.empty());
    EXPECT_FALSE(conns[0]->remote_peer().empty());
    for (auto& c : conns) co_await c->Close();
    co_await (*listener)->Close();
  });
}

}  // namespace
}  // namespace libp2p
