// Throughput of one connection through the whole stack (TCP, Noise, yamux)
// against plain TCP, both on loopback and in the same run. Both ends run on
// one thread, so "cpu" is the CPU both ends needed, as a share of one core.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "libp2p/net/msgio.h"
#include "libp2p/net/tcp_transport.h"

namespace libp2p {
namespace {

constexpr size_t kTransfer = 64 * 1024 * 1024;
constexpr size_t kWrite = 64 * 1024;

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Runs io until done is set; background tasks keep running between calls.
// An io_context stops by itself whenever it runs out of work, so it is
// restarted for the next round.
void RunUntil(asio::io_context& io, const bool& done) {
  while (!done) {
    if (io.run_one() == 0) {
      if (!done) {
        fprintf(stderr, "benchmark stalled: nothing left to run\n");
        abort();
      }
    }
  }
  io.restart();
}

class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state) {}
  ~CpuCounter() {
    double wall = std::chrono::duration<double>(Clock::now() - wall_).count();
    state_.counters["cpu"] = (CpuSeconds() - cpu_) / wall;
  }

 private:
  benchmark::State& state_;
  double cpu_ = CpuSeconds();
  Clock::time_point wall_ = Clock::now();
};

// Completion of spawned benchmark tasks; a failure ends the run loudly.
void Report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fprintf(stderr, "benchmark task failed: %s\n", ex.what());
    abort();
  }
}

Multiaddr Loopback() { return *Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"); }

// Writes n bytes in kWrite pieces.
awaitable<void> Source(ReadWriter& rw, size_t n) {
  std::vector<uint8_t> buf(kWrite, 0x42);
  while (n > 0) {
    size_t k = std::min(n, buf.size());
    auto st = co_await rw.Write(BytesView(buf.data(), k));
    if (!st) break;
    n -= k;
  }
}

// Reads until n bytes have arrived (counted in total, shared by readers).
awaitable<void> Sink(ReadWriter& rw, size_t& total, size_t n, bool& done) {
  std::vector<uint8_t> buf(256 * 1024);
  while (total < n) {
    auto r = co_await rw.ReadSome(buf);
    if (!r || *r == 0) break;
    total += *r;
  }
  done = true;
}

void BM_PlainTcp(benchmark::State& state) {
  asio::io_context io;
  std::unique_ptr<TcpConnection> a, b;
  bool ready = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto l = TcpListener::Listen(io.get_executor(), Loopback());
        auto d = co_await TcpDial((*l)->addr(), std::chrono::seconds(5));
        auto c = co_await (*l)->Accept();
        a = std::move(*d);
        b = std::move(*c);
        ready = true;
      },
      Report);
  RunUntil(io, ready);
  CpuCounter cpu(state);
  for (auto _ : state) {
    size_t total = 0;
    bool done = false;
    asio::co_spawn(io, Source(*a, kTransfer), Report);
    asio::co_spawn(io, Sink(*b, total, kTransfer, done), Report);
    RunUntil(io, done);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTransfer));
  a->Close();
  b->Close();
  io.run();
}
BENCHMARK(BM_PlainTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

struct StackPair {
  asio::io_context io;
  std::shared_ptr<TcpTransport> client_transport, server_transport;
  std::shared_ptr<ConnectionListener> listener;
  std::shared_ptr<MuxedConnection> client, server;

  StackPair() {
    auto make = [&] {
      return std::make_shared<TcpTransport>(io.get_executor(),
                                            std::make_shared<Upgrader>(*PrivateKey::GenerateEd25519()));
    };
    client_transport = make();
    server_transport = make();
    listener = *server_transport->Listen(Loopback());
    bool ready = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          client = *co_await client_transport->Dial(listener->addr());
          server = *co_await listener->Accept();
          ready = true;
        },
        Report);
    RunUntil(io, ready);
  }
  // Streams both sides know of (the peer learns of a stream with its data).
  void OpenStreams(int n, std::vector<std::shared_ptr<Stream>>& out,
                   std::vector<std::shared_ptr<Stream>>& in) {
    bool ready = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < n; i++) {
            auto s = co_await client->OpenStream();
            (void)co_await (*s)->Write(AsBytes("x"));
            out.push_back(*s);
            auto t = co_await server->AcceptStream();
            std::array<uint8_t, 1> one;
            (void)co_await (*t)->ReadExact(one);
            in.push_back(*t);
          }
          ready = true;
        },
        Report);
    RunUntil(io, ready);
  }

  ~StackPair() {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await client->Close();
          co_await server->Close();
          co_await listener->Close();
          done = true;
        },
        Report);
    io.run();
  }
};

void BM_Stack(benchmark::State& state) {
  const int streams = int(state.range(0));
  StackPair p;
  std::vector<std::shared_ptr<Stream>> out, in;
  p.OpenStreams(streams, out, in);
  CpuCounter cpu(state);
  for (auto _ : state) {
    size_t total = 0;
    std::vector<char> done(streams, 0);
    bool all = false;
    for (int i = 0; i < streams; i++) {
      asio::co_spawn(p.io, Source(*out[i], kTransfer / streams), Report);
      asio::co_spawn(
          p.io,
          [&, i]() -> awaitable<void> {
            bool d = false;
            size_t mine = 0;
            co_await Sink(*in[i], mine, kTransfer / streams, d);
            total += mine;
            done[i] = 1;
            all = std::all_of(done.begin(), done.end(), [](char c) { return c != 0; });
          },
          Report);
    }
    RunUntil(p.io, all);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (kTransfer / streams) * streams));
  for (auto& s : out) s->Reset();
  for (auto& s : in) s->Reset();
}
BENCHMARK(BM_Stack)->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Packet-sized messages (as a tunnel sends them) over 5 streams.
void BM_StackPackets(benchmark::State& state) {
  constexpr int kStreams = 5;
  constexpr size_t kPacket = 1400;
  constexpr int kPerStream = 20000;
  StackPair p;
  std::vector<std::shared_ptr<Stream>> out, in;
  p.OpenStreams(kStreams, out, in);
  std::vector<std::unique_ptr<MessageReader>> readers;
  for (auto& s : in) readers.push_back(std::make_unique<MessageReader>(*s, 4 * 1024 * 1024));
  Bytes packet(kPacket, 0x45);
  CpuCounter cpu(state);
  for (auto _ : state) {
    int finished = 0;
    bool all = false;
    for (int i = 0; i < kStreams; i++) {
      asio::co_spawn(
          p.io,
          [&, i]() -> awaitable<void> {
            for (int k = 0; k < kPerStream; k++) {
              auto st = co_await WriteMessage(*out[i], packet);
              if (!st) break;
            }
          },
          Report);
      asio::co_spawn(
          p.io,
          [&, i]() -> awaitable<void> {
            for (int k = 0; k < kPerStream; k++) {
              auto m = co_await readers[i]->Read();
              if (!m) break;
            }
            all = ++finished == kStreams;
          },
          Report);
    }
    RunUntil(p.io, all);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kStreams * kPerStream));
  state.SetBytesProcessed(int64_t(state.iterations() * kStreams * kPerStream * kPacket));
  for (auto& s : out) s->Reset();
  for (auto& s : in) s->Reset();
}
BENCHMARK(BM_StackPackets)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libp2p
