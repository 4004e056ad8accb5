#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "core/pkgs/xpool/pool.h"

namespace {

struct Record {
  std::array<uint8_t, 64> data;
};

divi::core::xpool::Pool<Record>& SharedPool() {
  static divi::core::xpool::Pool<Record> pool;
  return pool;
}

// One Get and one Put per iteration, as the packet path does per packet.
// With 2 threads both hit the same pool at once.
void BM_PoolGetPut(benchmark::State& state) {
  auto& pool = SharedPool();
  for (auto _ : state) {
    auto r = pool.Get();
    benchmark::DoNotOptimize(r->data[0]);
    pool.Put(std::move(r));
  }
}
BENCHMARK(BM_PoolGetPut)->Threads(1)->Threads(2)->UseRealTime();

// The baseline: a fresh allocation per packet.
void BM_NewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto r = std::make_unique<Record>();
    benchmark::DoNotOptimize(r->data[0]);
  }
}
BENCHMARK(BM_NewDelete)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
