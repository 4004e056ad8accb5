// Throughput of the perf protocol on loopback: between two of our hosts
// (one and five streams), from our host to js-libp2p, and plain TCP doing
// the same exchange as the baseline. Each side runs on its own thread.
#include <array>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "libp2p/host/host.h"
#include "libp2p/protocols/perf.h"
#include "tests/support/process.h"

namespace libp2p {
namespace {

// 16 << 20 is 16,777,216 bytes, sent in each direction by every perf run and by the TCP exchange.
constexpr uint64_t kBytesEachWay = 16 << 20;

// An io_context on a thread of its own.
struct Loop {
  // Members are built in declaration order, so io and the work guard exist before this thread
  // starts io.run(). The guard keeps run from returning while nothing is queued.
  Loop() : thread([this] { io.run(); }) {}
  ~Loop() {
    // Dropping the guard lets run return once queued work is done, so the join does not wait on an
    // idle loop.
    work.reset();
    thread.join();
  }
  template <typename T>
  T Run(std::function<awaitable<T>()> body) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io, body(), asio::use_future).get();
    } else {
      // The result is held in an optional, so T needs no default constructor. It is filled on the
      // loop thread before get returns.
      std::optional<T> out;
      asio::co_spawn(
          io, [&]() -> awaitable<void> { out.emplace(co_await body()); }, asio::use_future)
          .get();
      return std::move(*out);
    }
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

std::unique_ptr<Host> StartHost(Loop& loop, bool listen) {
  return loop.Run<std::unique_ptr<Host>>([&]() -> awaitable<std::unique_ptr<Host>> {
    HostOptions o;
    // Port 0 lets the system choose a free loopback port; a client host gets no listen address.
    if (listen) o.listen_addrs = {*Multiaddr::FromString("/ip4/127.0.0.1/tcp/0")};
    co_return std::move(*NewHost(loop.io.get_executor(), std::move(o)));
  });
}

struct PerfTally {
  // Updated only from coroutines on the client loop's single thread, so no lock is needed.
  int running = 0;
  int failed = 0;
};

awaitable<void> OnePerf(Host* host, PeerId peer, PerfTally* tally) {
  auto r = co_await RunPerf(*host, peer, kBytesEachWay, kBytesEachWay);
  if (!r) tally->failed++;
  tally->running--;
}

// streams perf runs at once from client to peer; false when one failed.
bool RunPerfs(Loop& loop, Host& client, const PeerId& peer, int streams) {
  // The whole batch, including the wait, runs on the loop thread. tally lives in this coroutine's
  // frame, which outlives every run because of the wait below.
  return loop.Run<bool>([&]() -> awaitable<bool> {
    PerfTally tally;
    for (int i = 0; i < streams; i++) {
      tally.running++;
      client.Spawn(OnePerf(&client, peer, &tally));
    }
    asio::steady_timer t(loop.io);
    // Polls every millisecond until all runs have ended, then reports whether none failed.
    while (tally.running > 0) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kUseAwaitableTuple);
    }
    co_return tally.failed == 0;
  });
}

void Report(benchmark::State& state, int streams) {
  // Counts both directions of every stream: 3 iterations of 5 streams are 3 × 5 × 2 × 16,777,216 =
  // 503,316,480 bytes. kIsRate divides the MB count by the measured time, giving MB/s.
  int64_t bytes = static_cast<int64_t>(state.iterations()) * streams * 2 * kBytesEachWay;
  state.SetBytesProcessed(bytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_PerfBetweenOurHosts(benchmark::State& state) {
  int streams = static_cast<int>(state.range(0));
  // Client and server each have their own thread, so both ends work at once.
  Loop server_loop, client_loop;
  auto server = StartHost(server_loop, true);
  // Registers the perf protocol on the server host.
  PerfService perf(*server);
  auto client = StartHost(client_loop, false);
  AddrInfo info{server->id(), server->Addrs()};
  // Connects once before the timed loop, so connection setup is not measured.
  auto st = client_loop.Run<divi::Status>([&]() { return client->Connect(info); });
  if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  for (auto _ : state) {
    if (!RunPerfs(client_loop, *client, server->id(), streams)) state.SkipWithError("perf failed");
  }
  Report(state, streams);
  // Each host is closed on its own loop's thread.
  client_loop.Run<void>([&]() { return client->Close(); });
  server_loop.Run<void>([&]() { return server->Close(); });
}
BENCHMARK(BM_PerfBetweenOurHosts)->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PerfToJsLibp2p(benchmark::State& state) {
  // When ready, the js peer prints one JSON line with its "id" and "addrs"; closing its stdin
  // later ends it.
  divi::testing::Process js({"node", HOST_PEER_DIR "/host_peer.mjs"});
  auto hello = js.ReadLine(std::chrono::seconds(30));
  if (!hello) {
    state.SkipWithError("js-libp2p peer did not start (npm ci in tests/interop)");
    for (auto _ : state) {
    }
    return;
  }
  auto j = nlohmann::json::parse(*hello);
  AddrInfo info{*PeerId::FromString(j["id"].get<std::string>()), {}};
  for (const auto& a : j["addrs"])
    info.addrs.push_back(Multiaddr::FromString(a.get<std::string>())->Decapsulate("p2p"));
  int streams = static_cast<int>(state.range(0));
  Loop client_loop;
  auto client = StartHost(client_loop, false);
  auto st = client_loop.Run<divi::Status>([&]() { return client->Connect(info); });
  if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  for (auto _ : state) {
    if (!RunPerfs(client_loop, *client, info.id, streams)) state.SkipWithError("perf failed");
  }
  Report(state, streams);
  client_loop.Run<void>([&]() { return client->Close(); });
  js.CloseStdin();
  js.Wait(std::chrono::seconds(10));
}
BENCHMARK(BM_PerfToJsLibp2p)->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// js-libp2p to js-libp2p: one js peer runs perf against another, both on
// loopback, and reports how long the exchange took. Smaller transfers than
// ours: js-libp2p is slow enough that these already take seconds.
constexpr uint64_t kJsBytesEachWay = 4 << 20;

// Waits up to 30 s for the peer's first line and parses it as JSON; no line gives nullopt.
std::optional<nlohmann::json> StartJsPeer(divi::testing::Process& js) {
  auto hello = js.ReadLine(std::chrono::seconds(30));
  if (!hello) return std::nullopt;
  return nlohmann::json::parse(*hello);
}

void BM_PerfJsToJs(benchmark::State& state) {
  int streams = static_cast<int>(state.range(0));
  divi::testing::Process server({"node", HOST_PEER_DIR "/host_peer.mjs"});
  divi::testing::Process client({"node", HOST_PEER_DIR "/host_peer.mjs"});
  auto server_hello = StartJsPeer(server);
  auto client_hello = StartJsPeer(client);
  if (!server_hello || !client_hello) {
    state.SkipWithError("js-libp2p peer did not start (npm ci in tests/interop)");
    for (auto _ : state) {
    }
    return;
  }
  // Tells the client peer to run perf against the server's first listed address, with the stream
  // count and byte counts.
  nlohmann::json cmd = {{"cmd", "perf"},
                        {"addr", (*server_hello)["addrs"][0]},
                        {"streams", streams},
                        {"up", kJsBytesEachWay},
                        {"down", kJsBytesEachWay}};
  for (auto _ : state) {
    client.WriteLine(cmd.dump());
    // Each answer is one JSON line. A missing line, or one without ok set to true, skips the
    // benchmark and stops the loop.
    auto line = client.ReadLine(std::chrono::seconds(300));
    auto answer = line ? nlohmann::json::parse(*line) : nlohmann::json();
    if (!answer.value("ok", false)) {
      state.SkipWithError(("js perf failed: " + answer.dump()).c_str());
      break;
    }
    // With UseManualTime, this duration measured by the js peer is what the benchmark records, not
    // the wall time around the pipe round trip.
    state.SetIterationTime(answer["seconds"].get<double>());
  }
  // Same count as Report, but with 4,194,304 bytes each way: 2 iterations of 1 stream are 2 × 1 ×
  // 2 × 4,194,304 = 16,777,216 bytes.
  int64_t bytes = static_cast<int64_t>(state.iterations()) * streams * 2 * kJsBytesEachWay;
  state.SetBytesProcessed(bytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  // Closing stdin ends each peer, which is then waited on for up to 10 s.
  client.CloseStdin();
  server.CloseStdin();
  client.Wait(std::chrono::seconds(10));
  server.Wait(std::chrono::seconds(10));
}
BENCHMARK(BM_PerfJsToJs)->Arg(1)->Arg(5)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The same exchange over a bare TCP connection: upload, half close, download.
awaitable<void> TcpServe(asio::ip::tcp::acceptor& acceptor) {
  // One 64 KiB buffer serves both reading and writing; the bytes sent back are whatever it holds.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kUseAwaitableTuple);
    // Fails once the acceptor is closed, which ends the coroutine.
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true));
    for (;;) {
      // Discards the upload until the read reports an error, which includes end of stream after
      // the client's half close.
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
      if (rec) break;
    }
    // Sends kBytesEachWay back in chunks of at most 64 KiB, then closes so the client's read loop
    // ends.
    for (uint64_t left = kBytesEachWay; left > 0;) {
      size_t n = std::min<uint64_t>(left, buf.size());
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), kUseAwaitableTuple);
      if (wec) break;
      left -= n;
    }
    sock.close();
  }
}

awaitable<bool> TcpExchange(asio::ip::tcp::endpoint server) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(server, kUseAwaitableTuple);
  if (cec) co_return false;
  sock.set_option(asio::ip::tcp::no_delay(true));
  std::vector<uint8_t> buf(64 * 1024);
  for (uint64_t left = kBytesEachWay; left > 0;) {
    size_t n = std::min<uint64_t>(left, buf.size());
    auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), kUseAwaitableTuple);
    if (wec) co_return false;
    left -= n;
  }
  // Half close: the server's read loop sees the end and starts sending.
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  uint64_t got = 0;
  for (;;) {
    // Reads until an error, which includes end of stream when the server closes. n is added before
    // the check so the last data is counted.
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    got += n;
    if (rec) break;
  }
  // True only when exactly kBytesEachWay came back.
  co_return got == kBytesEachWay;
}

void BM_PlainTcp(benchmark::State& state) {
  Loop server_loop, client_loop;
  // Bound to loopback on a system-chosen port; the endpoint read below gives the port to dial.
  asio::ip::tcp::acceptor acceptor(server_loop.io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto endpoint = acceptor.local_endpoint();
  asio::co_spawn(server_loop.io, TcpServe(acceptor), asio::detached);
  for (auto _ : state) {
    if (!client_loop.Run<bool>([&]() { return TcpExchange(endpoint); })) state.SkipWithError("tcp failed");
  }
  // One exchange counts as one stream for Report.
  Report(state, 1);
  // The acceptor is closed on the server loop's thread, where TcpServe awaits it, so the pending
  // accept completes with an error.
  server_loop.Run<void>([&]() -> awaitable<void> {
    acceptor.close();
    co_return;
  });
  // Queued behind the aborted accept: TcpServe has ended when this returns.
  server_loop.Run<void>([]() -> awaitable<void> { co_return; });
}
BENCHMARK(BM_PlainTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libp2p
