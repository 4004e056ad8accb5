// Figures for the codecs that sit on per-frame or per-connection paths:
// varint length prefixes (every framed message) and multiaddr parsing
// (every dial and identify exchange).
#include <benchmark/benchmark.h>

#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p {
namespace {

// The buffer holds the varint followed by 1400 zero bytes, so decoding reads only the prefix. The
// arguments give prefixes of different lengths: 100 takes one byte, 1420 two, and 1<<20 three,
// since 21 significant bits need three 7-bit groups.
void BM_DecodeUvarint(benchmark::State& state) {
  Bytes buf;
  EncodeUvarint(static_cast<uint64_t>(state.range(0)), buf);
  buf.resize(buf.size() + 1400);  // a frame's payload follows its prefix
  for (auto _ : state) benchmark::DoNotOptimize(DecodeUvarint(buf));
}
BENCHMARK(BM_DecodeUvarint)->Arg(100)->Arg(1420)->Arg(1 << 20);

void BM_EncodeUvarint(benchmark::State& state) {
  Bytes buf;
  buf.reserve(16);
  for (auto _ : state) {
    // clear keeps the reserved capacity, so the loop times encoding rather than allocation; 1420
    // encodes to two bytes.
    buf.clear();
    EncodeUvarint(1420, buf);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_EncodeUvarint);

constexpr char kAddr[] =
    "/ip4/198.51.100.7/udp/4001/quic-v1/p2p/12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd";

void BM_MultiaddrFromString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Multiaddr::FromString(kAddr));
}
BENCHMARK(BM_MultiaddrFromString);

void BM_MultiaddrFromBytes(benchmark::State& state) {
  // The binary form is built once outside the loop, so only FromBytes is timed.
  Bytes bytes = Multiaddr::FromString(kAddr).value().bytes();
  for (auto _ : state) benchmark::DoNotOptimize(Multiaddr::FromBytes(bytes));
}
BENCHMARK(BM_MultiaddrFromBytes);

void BM_MultiaddrToString(benchmark::State& state) {
  Multiaddr m = Multiaddr::FromString(kAddr).value();
  for (auto _ : state) benchmark::DoNotOptimize(m.ToString());
}
BENCHMARK(BM_MultiaddrToString);

void BM_Base58PeerId(benchmark::State& state) {
  // The peer ID is decoded once, so only base58 encoding is measured.
  Bytes id = DecodeBase58("12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd").value();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeBase58(id));
}
BENCHMARK(BM_Base58PeerId);

}  // namespace
}  // namespace libp2p
