/*
 * Times ParseIP on 1400-byte IPv4 and IPv6 packets that are built once per benchmark, so only the
 * parse is measured.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/pkgs/util/ip.h"

namespace {

void ParseIPVersion(benchmark::State& state, uint8_t first, size_t size) {
  std::vector<uint8_t> packet(size, 0x11);
  packet[0] = first;
  for (auto _ : state) {
    auto r = divi::core::util::ParseIP(packet);
    // Passing Dst() to DoNotOptimize keeps the parse from being optimised away.
    benchmark::DoNotOptimize((*r)->Dst());
  }
}

void BM_ParseIPv4(benchmark::State& state) { ParseIPVersion(state, 0x45, 1400); }
void BM_ParseIPv6(benchmark::State& state) { ParseIPVersion(state, 0x60, 1400); }

BENCHMARK(BM_ParseIPv4);
BENCHMARK(BM_ParseIPv6);

}  // namespace
