#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/pkgs/xmap/map.h"

namespace {

constexpr int kKeys = 64;

struct PeerLike {
  std::string id;
};

divi::core::xmap::Map<int, PeerLike>& SharedMap() {
  static auto* m = [] {
    auto* m = new divi::core::xmap::Map<int, PeerLike>;
    for (int k = 0; k < kKeys; ++k) m->Store(k, std::make_shared<PeerLike>(PeerLike{std::to_string(k)}));
    m->Range([](const int&, const std::shared_ptr<PeerLike>&) { return true; });  // promote
    return m;
  }();
  return *m;
}

// The usual alternative: a reader-writer lock around a plain map, handing
// out shared_ptrs just as Map does.
struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<int, std::shared_ptr<PeerLike>> m;
  std::shared_ptr<PeerLike> Load(int k) {
    std::shared_lock lock(mu);
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  }
};

LockedMap& SharedLockedMap() {
  static auto* m = [] {
    auto* m = new LockedMap;
    for (int k = 0; k < kKeys; ++k) m->m[k] = std::make_shared<PeerLike>(PeerLike{std::to_string(k)});
    return m;
  }();
  return *m;
}

// Both threads read the same key: the route lookup of one busy destination.
void BM_MapLoad(benchmark::State& state) {
  auto& m = SharedMap();
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(7));
}
BENCHMARK(BM_MapLoad)->Threads(1)->Threads(2)->UseRealTime();

void BM_SharedMutexMapLoad(benchmark::State& state) {
  auto& m = SharedLockedMap();
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(7));
}
BENCHMARK(BM_SharedMutexMapLoad)->Threads(1)->Threads(2)->UseRealTime();

// Each thread reads its own key: no shared value, so only the map's own
// synchronisation is measured.
void BM_MapLoadOwnKey(benchmark::State& state) {
  auto& m = SharedMap();
  int key = state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(key));
}
BENCHMARK(BM_MapLoadOwnKey)->Threads(2)->UseRealTime();

void BM_SharedMutexMapLoadOwnKey(benchmark::State& state) {
  auto& m = SharedLockedMap();
  int key = state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(key));
}
BENCHMARK(BM_SharedMutexMapLoadOwnKey)->Threads(2)->UseRealTime();

}  // namespace
