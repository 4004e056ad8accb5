// Throughput of one connection through the whole stack (TCP, Noise, yamux)
// against plain TCP, both on loopback and in the same run, and round trips
// on a connection that also carries a bulk transfer.
//
// Each end runs on a thread of its own, as two peers would. Counters:
// "cores" is the CPU both ends used as a share of one core; "cpu_s_per_GB"
// is CPU seconds (both ends together) per GB carried, which tells the cost
// apart from how busy the machine was.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "libp2p/net/msgio.h"
#include "libp2p/net/tcp_transport.h"

namespace libp2p {
namespace {

constexpr size_t kTransfer = 128 * 1024 * 1024;
constexpr size_t kWrite = 64 * 1024;

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// An io_context on a thread of its own.
struct Loop {
  Loop() : thread([this] { io.run(); }) {}
  ~Loop() {
    work.reset();
    thread.join();
  }
  // Starts body on this loop; the future is ready when it has finished.
  std::future<void> Start(std::function<awaitable<void>()> body) {
    return asio::co_spawn(io, std::move(body), asio::use_future);
  }
  void Run(std::function<awaitable<void>()> body) { Start(std::move(body)).get(); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state) {}
  ~CpuCounter() {
    double wall = std::chrono::duration<double>(Clock::now() - wall_).count();
    double cpu = CpuSeconds() - cpu_;
    state_.counters["cores"] = cpu / wall;
    if (bytes_ > 0) state_.counters["cpu_s_per_GB"] = cpu / (double(bytes_) / 1e9);
  }
  void Add(size_t bytes) { bytes_ += bytes; }

 private:
  benchmark::State& state_;
  double cpu_ = CpuSeconds();
  Clock::time_point wall_ = Clock::now();
  size_t bytes_ = 0;
};

Multiaddr Loopback() { return *Multiaddr::FromString("/ip4/127.0.0.1/tcp/0"); }

// Writes n bytes in kWrite pieces.
awaitable<void> Source(ReadWriter& rw, size_t n) {
  std::vector<uint8_t> buf(kWrite, 0x42);
  while (n > 0) {
    size_t k = std::min(n, buf.size());
    auto st = co_await rw.Write(BytesView(buf.data(), k));
    if (!st) throw std::runtime_error("source: " + st.error().message());
    n -= k;
  }
}

// Reads until n bytes have arrived.
awaitable<void> Sink(ReadWriter& rw, size_t n) {
  std::vector<uint8_t> buf(256 * 1024);
  while (n > 0) {
    auto r = co_await rw.ReadSome(buf);
    if (!r || *r == 0) throw std::runtime_error("sink ended early");
    n -= std::min(n, *r);
  }
}

void BM_PlainTcp(benchmark::State& state) {
  Loop client_loop, server_loop;
  std::unique_ptr<TcpConnection> a, b;
  std::unique_ptr<TcpListener> listener;
  server_loop.Run([&]() -> awaitable<void> {
    listener = std::move(*TcpListener::Listen(server_loop.io.get_executor(), Loopback()));
    co_return;
  });
  auto accepted =
      server_loop.Start([&]() -> awaitable<void> { b = std::move(*co_await listener->Accept()); });
  client_loop.Run([&]() -> awaitable<void> {
    a = std::move(*co_await TcpDial(listener->addr(), std::chrono::seconds(5)));
  });
  accepted.get();
  CpuCounter cpu(state);
  for (auto _ : state) {
    auto sink = server_loop.Start([&]() { return Sink(*b, kTransfer); });
    client_loop.Run([&]() { return Source(*a, kTransfer); });
    sink.get();
    cpu.Add(kTransfer);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTransfer));
  client_loop.Run([&]() -> awaitable<void> {
    a->Close();
    co_return;
  });
  server_loop.Run([&]() -> awaitable<void> {
    b->Close();
    listener->Close();
    co_return;
  });
}
BENCHMARK(BM_PlainTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

// One upgraded connection: the dialling end on one thread, the listening end
// on another.
struct StackPair {
  Loop client_loop, server_loop;
  std::shared_ptr<TcpTransport> client_transport, server_transport;
  std::shared_ptr<ConnectionListener> listener;
  std::shared_ptr<MuxedConnection> client, server;

  explicit StackPair(UpgraderOptions options = {}) {
    auto make = [&](Loop& loop) {
      return std::make_shared<TcpTransport>(
          loop.io.get_executor(), std::make_shared<Upgrader>(*PrivateKey::GenerateEd25519(), options));
    };
    client_transport = make(client_loop);
    server_transport = make(server_loop);
    server_loop.Run([&]() -> awaitable<void> {
      listener = *server_transport->Listen(Loopback());
      co_return;
    });
    auto accepted = server_loop.Start([&]() -> awaitable<void> { server = *co_await listener->Accept(); });
    client_loop.Run(
        [&]() -> awaitable<void> { client = *co_await client_transport->Dial(listener->addr()); });
    accepted.get();
  }
  // Streams both sides know of (the peer learns of a stream with its data).
  void OpenStreams(int n, std::vector<std::shared_ptr<Stream>>& out,
                   std::vector<std::shared_ptr<Stream>>& in) {
    for (int i = 0; i < n; i++) {
      client_loop.Run([&]() -> awaitable<void> {
        auto s = co_await client->OpenStream();
        auto st = co_await (*s)->Write(AsBytes("x"));
        if (!st) throw std::runtime_error("open stream failed");
        out.push_back(*s);
      });
      server_loop.Run([&]() -> awaitable<void> {
        auto t = co_await server->AcceptStream();
        std::array<uint8_t, 1> one;
        auto st = co_await (*t)->ReadExact(one);
        if (!st) throw std::runtime_error("accept stream failed");
        in.push_back(*t);
      });
    }
  }
  void ResetAll(std::vector<std::shared_ptr<Stream>>& out, std::vector<std::shared_ptr<Stream>>& in) {
    client_loop.Run([&]() -> awaitable<void> {
      for (auto& s : out) s->Reset();
      out.clear();
      co_return;
    });
    server_loop.Run([&]() -> awaitable<void> {
      for (auto& s : in) s->Reset();
      in.clear();
      co_return;
    });
  }

  ~StackPair() {
    client_loop.Run([&]() -> awaitable<void> { co_await client->Close(); });
    server_loop.Run([&]() -> awaitable<void> {
      co_await server->Close();
      co_await listener->Close();
    });
  }
};

void BM_Stack(benchmark::State& state) {
  const int streams = int(state.range(0));
  const size_t each = kTransfer / streams;
  StackPair p;
  std::vector<std::shared_ptr<Stream>> out, in;
  p.OpenStreams(streams, out, in);
  CpuCounter cpu(state);
  for (auto _ : state) {
    std::vector<std::future<void>> running;
    for (int i = 0; i < streams; i++) {
      running.push_back(p.server_loop.Start([&, i]() { return Sink(*in[i], each); }));
      running.push_back(p.client_loop.Start([&, i]() { return Source(*out[i], each); }));
    }
    for (auto& f : running) f.get();
    cpu.Add(each * streams);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * each * streams));
  p.ResetAll(out, in);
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
    std::vector<std::future<void>> running;
    for (int i = 0; i < kStreams; i++) {
      running.push_back(p.server_loop.Start([&, i]() -> awaitable<void> {
        for (int k = 0; k < kPerStream; k++) {
          auto m = co_await readers[i]->Read();
          if (!m) throw std::runtime_error("packet read failed");
        }
      }));
      running.push_back(p.client_loop.Start([&, i]() -> awaitable<void> {
        for (int k = 0; k < kPerStream; k++) {
          auto st = co_await WriteMessage(*out[i], packet);
          if (!st) throw std::runtime_error("packet write failed");
        }
      }));
    }
    for (auto& f : running) f.get();
    cpu.Add(kStreams * kPerStream * kPacket);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kStreams * kPerStream));
  state.SetBytesProcessed(int64_t(state.iterations() * kStreams * kPerStream * kPacket));
  readers.clear();
  p.ResetAll(out, in);
}
BENCHMARK(BM_StackPackets)->UseRealTime()->Unit(benchmark::kMillisecond);

// Round trips of small messages on one stream while another stream of the
// same connection carries a bulk transfer as fast as it goes (range 0 = 1),
// or while the connection is otherwise idle (range 0 = 0). Range 1 caps the
// streams' receive windows (KiB; 0 keeps the default). Reports the median
// and the 99th percentile in microseconds.
void BM_RoundTripUnderLoad(benchmark::State& state) {
  const bool loaded = state.range(0) != 0;
  constexpr int kRounds = 200;
  constexpr size_t kMessage = 64;
  UpgraderOptions options;
  if (state.range(1) > 0) options.yamux.max_window = uint32_t(state.range(1) * 1024);
  StackPair p(options);
  std::vector<std::shared_ptr<Stream>> out, in;
  p.OpenStreams(2, out, in);
  bool stop = false;
  std::optional<std::future<void>> bulk_src, bulk_sink;
  if (loaded) {
    bulk_sink = p.server_loop.Start([&]() -> awaitable<void> {
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        auto r = co_await in[1]->ReadSome(buf);
        if (!r || *r == 0) co_return;
      }
    });
    bulk_src = p.client_loop.Start([&]() -> awaitable<void> {
      std::vector<uint8_t> buf(kWrite, 0x42);
      while (!stop) {
        auto st = co_await out[1]->Write(buf);
        if (!st) co_return;
      }
      (void)co_await out[1]->CloseWrite();
    });
  }
  auto echo = p.server_loop.Start([&]() -> awaitable<void> {
    std::array<uint8_t, kMessage> buf;
    for (;;) {
      auto st = co_await in[0]->ReadExact(buf);
      if (!st) co_return;
      auto wst = co_await in[0]->Write(buf);
      if (!wst) co_return;
    }
  });
  std::vector<double> rtts;
  for (auto _ : state) {
    p.client_loop.Run([&]() -> awaitable<void> {
      std::array<uint8_t, kMessage> buf{};
      for (int i = 0; i < kRounds; i++) {
        auto start = Clock::now();
        auto st = co_await out[0]->Write(buf);
        if (!st) throw std::runtime_error("round trip write failed");
        auto rst = co_await out[0]->ReadExact(buf);
        if (!rst) throw std::runtime_error("round trip read failed");
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  p.client_loop.Run([&]() -> awaitable<void> {
    stop = true;
    (void)co_await out[0]->CloseWrite();
    co_return;
  });
  if (bulk_src) bulk_src->get();
  if (bulk_sink) bulk_sink->get();
  echo.get();
  std::sort(rtts.begin(), rtts.end());
  state.counters["rtt_median_us"] = rtts[rtts.size() / 2];
  state.counters["rtt_p99_us"] = rtts[rtts.size() * 99 / 100];
  state.SetItemsProcessed(int64_t(rtts.size()));
  p.ResetAll(out, in);
}
BENCHMARK(BM_RoundTripUnderLoad)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 256})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libp2p
